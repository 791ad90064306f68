#pragma once
// The desktop program's command line, read the same way by both front ends: `--log FILE`, `-v`,
// `--no-remember`, `--version`, `--help`. Anything else (an unknown option, a file name or any
// other value) is a usage error: the program says so with the usage on standard error and exits
// with status 2, before any window exists.

#include <string>
#include <vector>

namespace kvr {

struct LaunchOptions {
  bool help = false;
  bool version = false;
  bool verbose = false;  // -v: the logs' copy goes to standard error
  std::string log_path;  // --log FILE (UTF-8): the logs' copy is appended there; wins over -v
  // --no-remember: the adapter and range of the last run are neither taken nor kept.
  bool remember = true;
  std::string error;  // set when the command line cannot be used
};

// Exit status of a command line that cannot be used.
inline constexpr int kLaunchUsageError = 2;

// The arguments after the program's name, as UTF-8.
LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args);
// What --help prints.
std::string LaunchUsage();
// What a usage error prints: "kvr-ip-scanner: " + the error, a line end, then the usage.
std::string LaunchErrorText(const LaunchOptions& options);

}  // namespace kvr
