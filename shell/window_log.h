#pragma once
// A window's hidden debug log, copied to the optional LogMirror.

#include <string>

#include "runtime/debug_log.h"
#include "shell/log_mirror.h"

class QPlainTextEdit;

namespace kvr {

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
