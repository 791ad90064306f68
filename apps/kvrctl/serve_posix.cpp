// kvrctl serve, the POSIX part: the launch page handed to xdg-open, and Ctrl-C and SIGTERM taken
// by sigwait on the stopper thread.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "apps/kvrctl/serve.h"

extern char** environ;

namespace kvr::kvrctl {

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

// The user's browser, without a shell: xdg-open gets the page's path as its one argument.
bool OpenLaunchPage(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  // Reaped on its own thread: the opener may stay until the browser ends.
  if (started) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return started;
}

// Every thread made after this inherits the blocked mask, so the signals wait for sigwait.
StopRequests::StopRequests() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopRequests::~StopRequests() = default;

bool StopRequests::Wait() {
  const sigset_t signals = StopSignals();
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  return signal_number == SIGINT;
}

// The first SIGINT was taken by Wait; SIGTERM (Wake's among them) does not count here.
void StopRequests::WaitForSecondRequest() {
  const sigset_t signals = StopSignals();
  int signal_number = 0;
  do {
    sigwait(&signals, &signal_number);
  } while (signal_number != SIGINT);
}

// Blocked in every thread, the signal stays pending until sigwait takes it.
void StopRequests::Wake() {
  kill(getpid(), SIGTERM);
}

void StopRequests::Stopped() {}

}  // namespace kvr::kvrctl
