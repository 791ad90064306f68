/*
 * Reads the program's arguments in one pass from left to right and words the usage and error
 * texts. Parsing stops at the first argument it cannot use. Flags read before that stay set next
 * to the error, so `-h foo` returns both help and an error, and the caller has to settle which one
 * counts.
 */
#include "desktop/launch_options.h"

namespace kvr {

LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args) {
  LaunchOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "-?" || a == "/?") {
      options.help = true;
    } else if (a == "--version") {
      options.version = true;
    } else if (a == "-v") {
      options.verbose = true;
    } else if (a == "--no-remember") {
      options.remember = false;
    } else if (a == "--log") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        options.error = "Missing value after '--log'.";
        return options;
      }
      // Stepping i past the value keeps the loop from reading it again as an unexpected one.
      options.log_path = args[++i];
    } else if (a.rfind("--log=", 0) == 0) {
      // Six is the length of `--log=`, so `--log=a.txt` gives `a.txt`.
      options.log_path = a.substr(6);
      if (options.log_path.empty()) {
        options.error = "Missing value after '--log'.";
        return options;
      }
    } else if (!a.empty() && a.front() == '-') {
      // An empty argument does not reach this branch, as front() needs a character; it is refused
      // below as an unexpected value.
      options.error = "Unknown option '" + a + "'.";
      return options;
    } else {
      // The program opens no files: a value (a device address, a file dropped on the icon) is
      // refused rather than silently ignored.
      options.error = "Unexpected value '" + a + "'.";
      return options;
    }
  }
  return options;
}

std::string LaunchUsage() {
  return "Usage: kvr-ip-scanner [options]\n"
         "Finds kVR I/O controllers on the local network and sets them up.\n"
         "\n"
         "Options:\n"
         "  -h, --help    Displays help on commandline options.\n"
         "  --log <file>  Copies both windows' debug logs to <file> (appended), for support.\n"
         "  -v            Copies both windows' debug logs to standard error.\n"
         "  --no-remember Starts with the first adapter and the range 1 to 16, and keeps\n"
         "                neither for the next run.\n"
         "  --version     Prints the version and exits.\n";
}

std::string LaunchErrorText(const LaunchOptions& options) {
  return "kvr-ip-scanner: " + options.error + "\n" + LaunchUsage();
}

}  // namespace kvr
