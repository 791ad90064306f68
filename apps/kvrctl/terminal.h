#pragma once
// What kvrctl does with the terminal: whether standard input and error are one, progress on
// standard error, a prompt without echo, and Ctrl-C. The platform's part lives in
// terminal_posix.cpp (one file per platform).

#include <cstddef>
#include <string>

namespace kvrctl {

bool StdinIsTerminal();
bool StderrIsTerminal();

// Reads a line from the terminal without echo; the echo comes back even when the user interrupts.
std::string PromptSecret(const std::string& prompt);

// Progress on standard error, only when enabled (a terminal, not quiet).
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Show(const std::string& label, size_t done, size_t total);
  void Done();

 private:
  bool enabled_;
  bool shown_ = false;
};

// Ignores SIGPIPE: a closed connection is an error result, not the end of the program.
void InstallSignalDefaults();

}  // namespace kvrctl
