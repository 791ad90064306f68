#pragma once
// Runs a program as a test's subprocess (fork/exec, no shell) with a given standard input, and
// collects its exit status and output. Bounded: a run that outlives its time-out is killed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvr::testing {

struct ProcessResult {
  int exit_status = -1;  // -1: killed or died of a signal
  std::string out;
  std::string err;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kvrctl to test: the built one, or the program named by KVRCTL (such as kvrctl.exe), run
// through KVRCTL_EMULATOR when that is set (such as the Windows build's wine wrapper).
inline std::vector<std::string> KvrctlCommand(const std::string& built) {
  std::vector<std::string> command;
  const char* emulator = std::getenv("KVRCTL_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') command.emplace_back(emulator);
  const char* program = std::getenv("KVRCTL");
  command.emplace_back(program != nullptr && *program != '\0' ? program : built);
  return command;
}

// `while_running`, when given, is called with the child's id every few milliseconds while it runs,
// until it returns true (to send it a signal at the right moment, for example).
inline ProcessResult RunProcess(const std::vector<std::string>& args,
                                const std::string& stdin_text = {}, int timeout_ms = 60000,
                                std::function<bool(pid_t)> while_running = {}) {
  ProcessResult result;
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "kvrctl-run-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return result;
  const std::string dir = dir_template;
  const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  {
    std::ofstream in(in_path, std::ios::binary);
    in << stdin_text;
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  if (pid > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      if (while_running && while_running(pid)) while_running = {};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    }
  }
  result.out = ReadFileText(out_path);
  result.err = ReadFileText(err_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace kvr::testing
