/*
 * Turns device paths into checked components and adds up what the flash directory holds, using no
 * system calls of its own beyond std::filesystem. Reading, writing and removing all go through
 * SplitDevicePath first, so its refusals decide which names can reach the disk. UsedBytes uses the
 * same split for the file to leave out, and both treat the journal names alike: special directly
 * in the root, ordinary in a folder below it.
 */
#include "sim/flash_store.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

namespace kvr::sim {

namespace {
constexpr size_t kMaxPathLength = 255;
constexpr size_t kMaxDepth = 8;

bool IsPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// ASCII only, so the result does not depend on the locale.
char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Upper(x) == Upper(y); });
}
}  // namespace

bool IsWindowsReservedName(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '.' || name.back() == ' ') return true;
  // The device is named by what comes before the first dot ("nul.txt" is NUL), less any spaces
  // before that dot ("nul .txt" too).
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 7> kDevices = {"CON",    "PRN",     "AUX",   "NUL",
                                                               "CONIN$", "CONOUT$", "CLOCK$"};
  for (std::string_view device : kDevices) {
    if (SameLetters(stem, device)) return true;
  }
  // Exactly four characters: "com1.txt" has the stem "com1" and is reserved, while "COM10" has
  // five and is not.
  if (stem.size() == 4 &&
      (SameLetters(stem.substr(0, 3), "COM") || SameLetters(stem.substr(0, 3), "LPT"))) {
    return stem[3] >= '0' && stem[3] <= '9';
  }
  return false;
}

std::optional<std::vector<std::string>> FlashStore::SplitDevicePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathLength) return std::nullopt;
  if (path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  // With <= a closing slash still yields a last, empty component: "local/" has size 6, start
  // becomes 6, and the path is refused.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    for (char c : part) {
      if (!IsPathCharacter(c)) return std::nullopt;
    }
    // Checked for each component, since a folder name can be reserved as well as a file name.
    if (!SystemTakesName(part)) return std::nullopt;
    parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty() || parts.size() > kMaxDepth) return std::nullopt;
  // Whatever the case: on Windows "JOURNAL.LOG" is the journal too.
  if (parts.size() == 1 &&
      (SameLetters(parts[0], kJournalName) || SameLetters(parts[0], kOldJournalName))) {
    return std::nullopt;
  }
  return parts;
}

size_t FlashStore::UsedBytes(std::string_view except) const {
  namespace fs = std::filesystem;
  // Stays empty when `except` is empty or refused; then no file is left out.
  std::optional<fs::path> skip;
  if (const auto parts = SplitDevicePath(except)) {
    fs::path p = root_path_;
    for (const auto& part : *parts) p /= part;
    skip = p.lexically_normal();
  }
  size_t used = 0;
  std::error_code ec;
  // Links are not followed (the store never writes through one) and count as nothing.
  fs::recursive_directory_iterator it(root_path_, fs::directory_options::skip_permission_denied,
                                      ec);
  for (size_t seen = 0; !ec && it != fs::recursive_directory_iterator() && seen < 100000;
       it.increment(ec), ++seen) {
    const fs::directory_entry& entry = *it;
    // Kept apart from `ec`, which ends the loop: a file that cannot be examined is passed over and
    // the walk goes on.
    std::error_code e;
    if (entry.is_symlink(e) || !entry.is_regular_file(e)) continue;
    if (it.depth() == 0 && (SameLetters(entry.path().filename().string(), kJournalName) ||
                            SameLetters(entry.path().filename().string(), kOldJournalName))) {
      continue;
    }
    if (skip && entry.path().lexically_normal() == *skip) continue;
    const auto size = entry.file_size(e);
    if (!e) used += static_cast<size_t>(size);
  }
  return used;
}

}  // namespace kvr::sim
