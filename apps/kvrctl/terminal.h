#pragma once
// What kvrctl does with the terminal and the process: the arguments as UTF-8, whether standard
// input and error are one, progress on standard error, a prompt without echo, and Ctrl-C. The
// platform's part lives in terminal_posix.cpp and terminal_win.cpp (one file per platform).

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kvrctl {

// Prepares the process before anything is read or written (see InstallSignalDefaults) and answers
// the arguments as UTF-8 (on Windows from the wide command line, not the ANSI code page). Output
// goes out as UTF-8 with plain LF line ends on every platform, so a table or JSON written on
// Windows has the same bytes as one written elsewhere. On Windows standard output and error go out
// by whole lines (and at a flush), to a console as UTF-16 (WriteConsoleW), so that no character is
// ever cut in two.
std::vector<std::string> PrepareProcess(int argc, char** argv);

// Whether standard error shows escape sequences (on Windows: the console took virtual-terminal
// mode).
bool StderrTakesEscapes();

// A file system path for UTF-8 text.
std::filesystem::path PathFromUtf8(const std::string& text);

bool StdinIsTerminal();
bool StderrIsTerminal();

// Reads a line from the terminal without echo; the echo comes back even when the user interrupts.
std::string PromptSecret(const std::string& prompt);

// Progress on standard error, only when enabled (a terminal, not quiet).
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled), escapes_(enabled && StderrTakesEscapes()) {}
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Show(const std::string& label, size_t done, size_t total);
  void Done();

 private:
  bool enabled_;
  bool escapes_;
  bool shown_ = false;
  size_t width_ = 0;  // of the line shown
};

// Called by PrepareProcess. Ignores SIGPIPE where there is one (a closed connection is an error
// result, not the end of the program) and watches Ctrl-C: outside a StopOnInterrupt section it ends
// the program at once, the terminal's echo put back; inside one, the first Ctrl-C only makes
// InterruptRequested() true, so that the device operations under way stop at a safe point, and the
// second ends the program at once.
void InstallSignalDefaults();

inline constexpr int kExitInterrupted = 130;  // as a shell reports a program ended by Ctrl-C

bool InterruptRequested();

class StopOnInterrupt {
 public:
  StopOnInterrupt();
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
};

}  // namespace kvrctl
