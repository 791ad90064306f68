#include "dashboard/state_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "dashboard/requests.h"

namespace kvr::dashboard {

std::optional<std::filesystem::path> StateFilePath() {
  std::filesystem::path base;
#ifdef _WIN32
  // As UTF-16: a user's folder name need not fit the ANSI code page.
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata == nullptr || *appdata == L'\0') return std::nullopt;
  base = appdata;
#else
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (!env("XDG_CONFIG_HOME").empty() && env("XDG_CONFIG_HOME").front() == '/') {
    base = env("XDG_CONFIG_HOME");
  } else if (!env("HOME").empty()) {
    base = std::filesystem::path(env("HOME")) / ".config";
  } else {
    return std::nullopt;
  }
#endif
  return base / "kvr-ip-scanner" / "dashboard.json";
}

namespace {

// The file's object; an empty one when the file is missing, too large or not JSON.
nlohmann::json LoadState(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::string text(kMaxStateBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxStateBytes) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Request threads save at once: one at a time, each keeping what the others wrote.
std::mutex save_mutex;

bool SaveState(const std::filesystem::path& path, const nlohmann::json& state) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Appended to the path itself: through string() Windows would pass the name through the ANSI
  // code page.
  std::filesystem::path temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << state.dump(2) << "\n";
    if (!out) return false;
  }
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace

std::vector<std::string> LoadRanges(const std::filesystem::path& path) {
  const nlohmann::json j = LoadState(path);
  if (!j.contains("ranges")) return {};
  // Only what a scan request would take.
  if (!ParseRanges(j, nullptr)) return {};
  return j["ranges"].get<std::vector<std::string>>();
}

bool SaveRanges(const std::filesystem::path& path, const std::vector<std::string>& ranges) {
  std::lock_guard lock(save_mutex);
  nlohmann::json state = LoadState(path);
  state["ranges"] = ranges;
  return SaveState(path, state);
}

std::optional<std::string> LoadSite(const std::filesystem::path& path) {
  const nlohmann::json j = LoadState(path);
  const auto it = j.find("site");
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool SaveSite(const std::filesystem::path& path, const std::optional<std::string>& site) {
  std::lock_guard lock(save_mutex);
  nlohmann::json state = LoadState(path);
  state["site"] = site ? nlohmann::json(*site) : nlohmann::json(nullptr);
  return SaveState(path, state);
}

}  // namespace kvr::dashboard
