/*
 * Builds each log line in memory with its tag and escapes, then writes it in one call and flushes,
 * to an owned file or a borrowed stream.
 */
#include "shell/log_mirror.h"

#include <cstdio>

namespace kvr {

// file_ is declared before out_, so the stream already exists when its address is taken.
LogMirror::LogMirror(const std::string& path)
    : file_(std::make_unique<std::ofstream>(path, std::ios::app | std::ios::binary)),
      out_(file_.get()) {}

LogMirror::LogMirror(const std::filesystem::path& path)
    : file_(std::make_unique<std::ofstream>(path, std::ios::app | std::ios::binary)),
      out_(file_.get()) {}

LogMirror::LogMirror(std::ostream& out) : out_(&out) {}

void LogMirror::Write(std::string_view tag, std::string_view line) {
  if (!out_) return;
  std::string text;
  text.reserve(tag.size() + line.size() + 4);
  text += '[';
  text += tag;
  text += "] ";
  for (const char ch : line) {
    const auto b = static_cast<unsigned char>(ch);
    // Tested as unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged. A line feed,
    // byte 10, becomes the four characters \x0A, which with the terminating null exactly fill esc.
    if (b < 0x20 || b == 0x7F) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      text += esc;
    } else {
      text += ch;
    }
  }
  text += '\n';
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  out_->flush();
}

}  // namespace kvr
