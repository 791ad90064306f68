#pragma once
// The device's flash file system, kept in a directory on the PC. Device paths come from the
// network, so every path is checked before it touches the disk: it must stay inside the flash
// directory.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"

namespace kvr::sim {

inline constexpr std::string_view kJournalName = "journal.log";
// The journal before the current one: at kMaxJournalBytes the journal starts afresh, so the two
// never hold much more than twice that.
inline constexpr std::string_view kOldJournalName = "journal.old.log";
inline constexpr size_t kMaxJournalBytes = 1 << 20;
inline constexpr size_t kMaxFlashFileSize = 8388608;

class FlashStore {
 public:
  // Creates the directory when it is missing.
  explicit FlashStore(std::string root);
  ~FlashStore();
  FlashStore(const FlashStore&) = delete;
  FlashStore& operator=(const FlashStore&) = delete;

  bool Ok() const { return root_ != nullptr; }
  const std::string& Root() const { return root_path_; }

  // The components of a device path below the flash directory ("/local/ap_ssid.cfg" -> local,
  // ap_ssid.cfg), or nothing for a path that is empty, holds "..", ".", an empty component, a NUL
  // or any character beyond letters, digits, '.', '_' and '-', names a journal, or holds a name
  // this system would not store as itself (SystemTakesName).
  static std::optional<std::vector<std::string>> SplitDevicePath(std::string_view device_path);

  std::optional<Bytes> Read(std::string_view device_path) const;
  // Replaces the file as a whole (written aside, then renamed), creating its folders.
  bool Write(std::string_view device_path, ByteView data);
  // True when the file existed and is gone.
  bool Remove(std::string_view device_path);
  // Removes every regular file directly inside a device folder ("/local").
  void RemoveFilesIn(std::string_view device_dir);
  // One line, written at once with a line end, to the journal inside the flash directory only
  // (made for its owner only: mode 0600 on POSIX systems, an access list of the user alone on
  // Windows).
  void AppendJournal(std::string_view line);
  // The bytes of every file the device holds, but `except` (a device path) and the journals.
  size_t UsedBytes(std::string_view except = {}) const;

 private:
  struct Directory;  // the open flash directory, as the system keeps it

  std::string root_path_;
  std::unique_ptr<Directory> root_;
};

// A name Windows takes for something else than a file of that name: a device (CON, PRN, AUX,
// NUL, COM0 to COM9, LPT0 to LPT9, CONIN$, CONOUT$, CLOCK$; in any case, with or without an
// extension) or a name ending in a dot or a space (Windows drops those, so "a." is "a").
bool IsWindowsReservedName(std::string_view name);

// Whether this system stores a file named `name` (letters, digits, '.', '_', '-') as exactly
// that name. Every name on POSIX systems; on Windows, none that IsWindowsReservedName.
bool SystemTakesName(std::string_view name);

}  // namespace kvr::sim
