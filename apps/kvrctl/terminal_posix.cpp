#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "apps/kvrctl/terminal.h"

namespace kvrctl {

namespace {

// The terminal mode to put back when the user interrupts a prompt without echo.
termios g_saved_mode{};

extern "C" void RestoreEchoAndDie(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}
bool StdinIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

std::string PromptSecret(const std::string& prompt) {
  std::fprintf(stderr, "%s: ", prompt.c_str());
  std::fflush(stderr);
  termios old_mode{};
  const bool have_mode = tcgetattr(STDIN_FILENO, &old_mode) == 0;
  using Handler = void (*)(int);
  Handler old_int = SIG_DFL, old_term = SIG_DFL;
  if (have_mode) {
    g_saved_mode = old_mode;
    // Ctrl-C at the prompt must not leave the terminal without echo.
    old_int = std::signal(SIGINT, RestoreEchoAndDie);
    old_term = std::signal(SIGTERM, RestoreEchoAndDie);
    termios quiet_mode = old_mode;
    quiet_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet_mode);
  }
  std::string line;
  std::getline(std::cin, line);
  if (have_mode) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_mode);
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
  }
  std::fprintf(stderr, "\n");
  return line;
}

void Progress::Show(const std::string& label, size_t done, size_t total) {
  if (!enabled_) return;
  constexpr size_t kWidth = 30;
  const size_t filled = total == 0 ? kWidth : std::min(kWidth, done * kWidth / total);
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  std::fprintf(stderr, "\r\033[K%s [%s] %zu/%zu", label.c_str(), bar.c_str(), done, total);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Done() {
  if (enabled_ && shown_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  shown_ = false;
}

void InstallSignalDefaults() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kvrctl
