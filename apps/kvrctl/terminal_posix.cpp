#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "apps/kvrctl/terminal.h"

namespace kvrctl {

namespace {

// The terminal mode to put back when the user interrupts a prompt without echo.
termios g_saved_mode{};
volatile sig_atomic_t g_echo_off = 0;
volatile sig_atomic_t g_soft_stop = 0;  // inside a StopOnInterrupt section
volatile sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int signal_number) {
  // SIGTERM never takes this branch. g_interrupted is not cleared again, so after one soft stop
  // the next Ctrl-C ends the program, even in a later section.
  if (signal_number == SIGINT && g_soft_stop && !g_interrupted) {
    g_interrupted = 1;
    static const char kNote[] =
        "\nkvrctl: interrupted: finishing the transfers under way (Ctrl-C again ends at once)\n";
    // write() may be called from a signal handler, stdio and iostreams may not. The - 1 leaves out
    // the terminating NUL.
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kNote, sizeof kNote - 1);
    return;
  }
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  // Raising the signal again under its default action lets the parent see a death by signal, not
  // an ordinary exit.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

bool StderrTakesEscapes() {
  return true;
}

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
  if (have_mode) {
    // Filled before g_echo_off is set, since the handler may run between the two and restores this
    // mode.
    g_saved_mode = old_mode;
    // Ctrl-C at the prompt must not leave the terminal without echo.
    g_echo_off = 1;
    termios quiet_mode = old_mode;
    quiet_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet_mode);
  }
  std::string line;
  std::getline(std::cin, line);
  if (have_mode) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_mode);
    g_echo_off = 0;
  }
  std::fprintf(stderr, "\n");
  return line;
}

std::vector<std::string> PrepareProcess(int argc, char** argv) {
  InstallSignalDefaults();
  return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(text);
}

void InstallSignalDefaults() {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // A blocked read resumes after a soft stop instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool InterruptRequested() {
  return g_interrupted != 0;
}

StopOnInterrupt::StopOnInterrupt() {
  g_soft_stop = 1;
}

StopOnInterrupt::~StopOnInterrupt() {
  g_soft_stop = 0;
}

}  // namespace kvrctl
