#pragma once
// The desktop program's command line on Windows (`--log FILE`, `-v`, `--version`, `--help`, as on
// Linux), its console, and the copy of both windows' debug logs for support.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/launch_options.h"

namespace kvr {

// The program's arguments from the wide command line, UTF-8, without the program's name.
std::vector<std::string> CommandLineArgs();

// Makes standard output and error reach the console the program was started from (a windows
// program has none of its own), with UTF-8 output; streams the parent redirected stay as they are.
// Answers whether standard error now goes somewhere.
bool AttachParentConsole();

// A copy of both windows' logs for support: each line "[Form3] text" (the tag names the window),
// control characters escaped so that no text can forge lines. The logic never writes Wi-Fi keys or
// the web key to a debug log, so none reach the copy.
class LogMirrorWin32 {
 public:
  // Appends to the file at `utf8_path`; Ok() tells whether it could be opened.
  static std::unique_ptr<LogMirrorWin32> ToFile(const std::string& utf8_path);
  // Writes to a stream the caller keeps open (stderr).
  static std::unique_ptr<LogMirrorWin32> ToStream(std::FILE* out);
  ~LogMirrorWin32();
  LogMirrorWin32(const LogMirrorWin32&) = delete;
  LogMirrorWin32& operator=(const LogMirrorWin32&) = delete;

  bool Ok() const { return out_ != nullptr; }
  void Write(std::string_view tag, std::string_view line);

 private:
  LogMirrorWin32(std::FILE* out, bool owned) : out_(out), owned_(owned) {}
  std::FILE* out_;
  bool owned_;
};

// One line of the copy, with its line end: "[tag] text\n", bytes below 0x20 and 0x7F as "\xNN".
std::string MirrorLine(std::string_view tag, std::string_view line);

}  // namespace kvr
