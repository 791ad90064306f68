#pragma once
// A window's hidden debug log, and an optional copy of both windows' logs for support (a file or
// standard error), each line tagged with its window. The logic never writes Wi-Fi keys or the web
// key to a debug log, so none reach the copy.

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "runtime/debug_log.h"

class QPlainTextEdit;

namespace kvr {

class LogMirror {
 public:
  // Appends to `path`; Ok() tells whether it could be opened.
  explicit LogMirror(const std::string& path);
  // Writes to a stream the caller keeps alive (standard error).
  explicit LogMirror(std::ostream& out);
  bool Ok() const { return out_ != nullptr && out_->good(); }
  // One line: "[Form3] text". Control characters are escaped so that no text can forge lines.
  void Write(std::string_view tag, std::string_view line);

 private:
  std::unique_ptr<std::ofstream> file_;
  std::ostream* out_ = nullptr;
};

class WindowLog : public DebugLog {
 public:
  WindowLog(QPlainTextEdit* memo, std::string tag, LogMirror* mirror)
      : memo_(memo), tag_(std::move(tag)), mirror_(mirror) {}
  void Append(std::string_view line) override;

 private:
  QPlainTextEdit* memo_;
  std::string tag_;
  LogMirror* mirror_;
};

}  // namespace kvr
