#include "shell/window_log.h"

#include <QPlainTextEdit>

namespace kvr {

void WindowLog::Append(std::string_view line) {
  memo_->appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  if (mirror_) mirror_->Write(tag_, line);
}

}  // namespace kvr
