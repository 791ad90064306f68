#pragma once
// An optional copy of both windows' debug logs for support (a file or standard error), each line
// tagged with its window. The logic never writes Wi-Fi keys or the web key to a debug log, so none
// reach the copy. No toolkit: the Qt and the Win32 front ends share it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kvr {

class LogMirror {
 public:
  // Appends to `path` (LF line ends on every system); Ok() tells whether it could be opened.
  explicit LogMirror(const std::string& path);
  explicit LogMirror(const std::filesystem::path& path);
  // Writes to a stream the caller keeps alive (standard error).
  explicit LogMirror(std::ostream& out);
  bool Ok() const { return out_ != nullptr && out_->good(); }
  // One line: "[Form3] text". Control characters are escaped so that no text can forge lines.
  void Write(std::string_view tag, std::string_view line);

 private:
  std::unique_ptr<std::ofstream> file_;
  std::ostream* out_ = nullptr;
};

}  // namespace kvr
