#pragma once
// Runs a program as a test's subprocess (fork/exec, no shell) with a given standard input, and
// collects its exit status and output. Bounded: a run that outlives its time-out is killed.

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace kvr::testing {

struct ProcessResult {
  int exit_status = -1;  // -1: killed or died of a signal
  std::string out;
  std::string err;
};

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
  ChildResult run = RunChild({.args = args, .stdin_text = stdin_text, .merge_output = false},
                             timeout_ms, std::move(while_running));
  return {run.exit_status, std::move(run.out), std::move(run.err)};
}

}  // namespace kvr::testing
