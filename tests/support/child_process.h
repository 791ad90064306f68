#pragma once
// Child processes for tests: started by fork/exec (no shell) with arguments and extra environment,
// their output captured in files, waited for with a bound and killed when they outlive it. A child
// dies with the test process (PR_SET_PDEATHSIG), so an aborted test frees what its child held,
// such as a simulator's address. WaitUntil is the bounded poll every such wait goes through.
//
//   ChildResult r = RunChild({.args = {"ip", "link", "show"}}, 5000);
//   EXPECT_TRUE(r.ok()) << r.out;

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kvr::testing {

// Polls `done` every `poll_ms` until it holds or `timeout_ms` has passed. Answers whether it held;
// `done` is asked once more at the deadline, so a zero time-out still looks once.
template <typename Predicate>
bool WaitUntil(Predicate&& done, int timeout_ms, int poll_ms = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}

struct ChildOptions {
  // The program and its arguments; a program name without a slash is looked up in PATH.
  std::vector<std::string> args{};
  // "NAME=value" settings added to this process's environment, replacing its own NAME.
  std::vector<std::string> env{};
  // The child's standard input (empty: it reads end of file at once).
  std::string stdin_text{};
  // Standard error goes into the same capture as standard output, interleaved.
  bool merge_output = true;
  // Where the output is captured; empty: a file of the child's own, removed with it.
  std::string output_path{};
  // > 0: the child runs with at most that many descriptors (RLIMIT_NOFILE).
  unsigned open_file_limit = 0;
};

inline std::string ReadWholeFile(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options) : options_(std::move(options)) { Start(); }
  // Kills a child that still runs and removes the files it was given.
  ~ChildProcess() {
    Kill();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Why the child could not be started, when it could not.
  const std::string& Problem() const { return problem_; }

  // Whether the child still runs (one that has ended is reaped here).
  bool Running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) Reaped(status);
    return r == 0;
  }
  // Waits at most `timeout_ms` for the child to end. `while_running`, when given, is called with
  // the child's id at every poll until it answers true. False when the child still runs.
  bool Wait(int timeout_ms, std::function<bool(pid_t)> while_running = {}) {
    return WaitUntil(
        [&] {
          if (!Running()) return true;
          if (while_running && while_running(pid_)) while_running = {};
          return false;
        },
        timeout_ms, 5);
  }
  // `signal` (SIGTERM unless told), then SIGKILL when the child has not ended within `grace_ms`.
  // Safe to call twice.
  void Stop(int grace_ms, int signal = SIGTERM) {
    if (!Running()) return;
    ::kill(pid_, signal);
    if (!Wait(grace_ms)) Kill();
  }
  // SIGKILL, and waits for the end.
  void Kill() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) Reaped(status);
    killed_ = true;
  }

  // Ended (by itself or by a signal); its exit code, -1 when a signal ended it or it had to be
  // killed.
  bool Ended() const { return ended_; }
  bool Killed() const { return killed_; }
  int ExitStatus() const { return exit_status_; }

  // The captured output so far: standard output, with standard error when merged.
  std::string Output() const { return ReadWholeFile(out_path_); }
  // Standard error when it is not merged.
  std::string Errors() const { return ReadWholeFile(err_path_); }

 private:
  void Start() {
    if (options_.args.empty()) {
      problem_ = "nothing to run";
      return;
    }
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "kvr-child-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) {
      problem_ = "cannot create a temporary directory";
      return;
    }
    dir_ = dir_template;
    out_path_ = options_.output_path.empty() ? dir_ + "/out" : options_.output_path;
    if (!options_.merge_output) err_path_ = dir_ + "/err";
    const std::string in_path = dir_ + "/in";
    std::ofstream(in_path, std::ios::binary) << options_.stdin_text;

    // Everything the child needs is made before the fork: after it, only execve and the calls
    // that are safe between fork and exec.
    const std::string program = ResolveProgram(options_.args[0]);
    std::vector<char*> argv;
    for (std::string& a : options_.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view current(*entry);
      const auto name = current.substr(0, current.find('=') + 1);
      bool replaced = false;
      for (const std::string& added : options_.env) replaced = replaced || added.starts_with(name);
      if (!replaced) envp.push_back(*entry);
    }
    for (std::string& added : options_.env) envp.push_back(added.data());
    envp.push_back(nullptr);

    const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = err_path_.empty() ? -1
                                         : ::open(err_path_.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in_fd < 0 || out_fd < 0 || (!err_path_.empty() && err_fd < 0)) {
      problem_ = "cannot open the capture files";
    } else {
      const unsigned limit = options_.open_file_limit;
      pid_ = ::fork();
      if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd >= 0 ? err_fd : out_fd, STDERR_FILENO);
        ::close_range(3, ~0U, 0);  // the test's own sockets stay with the test
        if (limit > 0) {
          const rlimit nofile{limit, limit};
          ::setrlimit(RLIMIT_NOFILE, &nofile);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
      }
      if (pid_ < 0) problem_ = "fork failed";
    }
    for (const int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Reaped(int status) {
    ended_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Names without a slash are looked up in PATH, before the fork.
  static std::string ResolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
  }

  ChildOptions options_;
  std::string dir_;
  std::string out_path_;
  std::string err_path_;
  std::string problem_;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool killed_ = false;
  int exit_status_ = -1;
};

struct ChildResult {
  bool started = false;   // false: `out` says why
  bool finished = false;  // false: not started, or killed at the time-out
  int exit_status = -1;   // -1 when it did not exit normally
  std::string out;        // standard output, with standard error when merged
  std::string err;        // standard error when not merged
  bool ok() const { return finished && exit_status == 0; }
};

// Runs a child to its end, killed when it outlives `timeout_ms`. `while_running` as for Wait. With
// `echo`, the output is also copied to this process's standard output as it comes.
inline ChildResult RunChild(ChildOptions options, int timeout_ms,
                            std::function<bool(pid_t)> while_running = {}, bool echo = false) {
  ChildResult result;
  ChildProcess child(std::move(options));
  if (!child.Started()) {
    result.out = child.Problem();
    return result;
  }
  result.started = true;
  size_t echoed = 0;
  const auto echo_new = [&] {
    if (!echo) return;
    const std::string text = child.Output();
    if (text.size() <= echoed) return;
    std::fwrite(text.data() + echoed, 1, text.size() - echoed, stdout);
    std::fflush(stdout);
    echoed = text.size();
  };
  bool signalled = false;
  const bool ended = child.Wait(timeout_ms, [&](pid_t pid) {
    echo_new();
    if (!signalled && while_running) signalled = while_running(pid);
    return false;
  });
  if (!ended) child.Kill();
  echo_new();
  result.finished = ended;
  result.exit_status = ended ? child.ExitStatus() : -1;
  result.out = child.Output();
  result.err = child.Errors();
  return result;
}

}  // namespace kvr::testing
