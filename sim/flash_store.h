#pragma once
// The device's flash file system, kept in a directory on the PC. Device paths come from the
// network, so every path is checked before it touches the disk: it must stay inside the flash
// directory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"

namespace kvr::sim {

inline constexpr std::string_view kJournalName = "journal.log";
inline constexpr size_t kMaxFlashFileSize = 8388608;

class FlashStore {
 public:
  // Creates the directory when it is missing.
  explicit FlashStore(std::string root);
  ~FlashStore();
  FlashStore(const FlashStore&) = delete;
  FlashStore& operator=(const FlashStore&) = delete;

  bool Ok() const { return root_fd_ >= 0; }
  const std::string& Root() const { return root_; }

  // The components of a device path below the flash directory ("/local/ap_ssid.cfg" -> local,
  // ap_ssid.cfg), or nothing for a path that is empty, holds "..", ".", an empty component, a NUL
  // or any character beyond letters, digits, '.', '_' and '-', or names the journal.
  static std::optional<std::vector<std::string>> SplitDevicePath(std::string_view device_path);

  std::optional<Bytes> Read(std::string_view device_path) const;
  // Replaces the file as a whole (written aside, then renamed), creating its folders.
  bool Write(std::string_view device_path, ByteView data);
  // True when the file existed and is gone.
  bool Remove(std::string_view device_path);
  // Removes every regular file directly inside a device folder ("/local").
  void RemoveFilesIn(std::string_view device_dir);
  // One line, written at once with a line end, to the journal inside the flash directory only.
  void AppendJournal(std::string_view line);

 private:
  // A descriptor of the folder that holds the last component, or -1. Never follows a link.
  int OpenParent(const std::vector<std::string>& parts, bool create) const;
  // The journal for appending, or -1.
  int OpenJournal() const;

  std::string root_;
  int root_fd_ = -1;
};

}  // namespace kvr::sim
