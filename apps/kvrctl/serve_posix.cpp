// kvrctl serve, the POSIX part: the browser through xdg-open, and Ctrl-C and SIGTERM taken by
// sigwait on the stopper thread.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "apps/kvrctl/serve.h"
#include "dashboard/security.h"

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

namespace {

// A page that moves the browser on to `url`, in a directory only this user can enter, so that
// the token never stands on a command line (xdg-open's, the browser's) where every local user
// can read it. Removed when the program ends. Empty when it could not be written.
class LaunchPage {
 public:
  explicit LaunchPage(const std::string& url) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    std::string dir = base + "/kvrctl-serve-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return;  // made 0700
    dir_ = dir;
    const std::string path = dir_ + "/dashboard.html";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string page =
        "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" "
        "content=\"no-referrer\">\n<meta http-equiv=\"refresh\" content=\"0;url=" +
        url + "\">\n<title>Fleet dashboard</title>\n<p><a href=\"" + url +
        "\">Open the fleet dashboard</a></p>\n";
    const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ::close(fd);
    if (written) path_ = path;
  }
  ~LaunchPage() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

// The user's browser, without a shell: xdg-open gets the launch page's path as one argument.
void OpenInBrowser(const std::string& url) {
  if (!dashboard::IsOpenableUrl(url)) return;
  static std::unique_ptr<LaunchPage> launch;  // kept until the program ends
  launch = std::make_unique<LaunchPage>(url);
  if (launch->path().empty()) {
    std::cerr << "kvrctl: cannot write the page that opens the dashboard; open the address "
                 "above in a browser\n";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = launch->path();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) != 0) {
    std::cerr << "kvrctl: cannot start xdg-open; open the address above in a browser\n";
  } else {
    // Reaped on its own thread: the opener may stay until the browser ends.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawn_file_actions_destroy(&actions);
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
