// The desktop program's command line as both front ends read it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/launch_options.h"

namespace kvr {
namespace {

TEST(LaunchOptions, EveryArgumentIsAnOptionOrAUsageError) {
  // There is no field for `remember`; its expected value is worked out in the loop from the
  // arguments.
  struct Case {
    std::vector<std::string> args;
    bool help, version, verbose;
    std::string log_path;
    std::string error;
  };
  // Options read before a bad argument still count: "-v" followed by an address gives verbose true
  // together with the error.
  const Case cases[] = {
      {{}, false, false, false, "", ""},
      {{"-v", "--log", "/tmp/kvr log.txt"}, false, false, true, "/tmp/kvr log.txt", ""},
      {{"--log=s\xC3\xBCpport.txt"}, false, false, false, "s\xC3\xBCpport.txt", ""},
      {{"--version"}, false, true, false, "", ""},
      {{"--help"}, true, false, false, "", ""},
      {{"--no-remember", "-v"}, false, false, true, "", ""},
      {{"--log"}, false, false, false, "", "Missing value after '--log'."},
      {{"--bogus"}, false, false, false, "", "Unknown option '--bogus'."},
      {{"devices.csv"}, false, false, false, "", "Unexpected value 'devices.csv'."},
      {{"-v", "192.168.1.16"}, false, false, true, "", "Unexpected value '192.168.1.16'."},
  };
  for (const Case& c : cases) {
    const LaunchOptions o = ParseLaunchOptions(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(o.help, c.help) << what;
    EXPECT_EQ(o.version, c.version) << what;
    EXPECT_EQ(o.verbose, c.verbose) << what;
    EXPECT_EQ(o.log_path, c.log_path) << what;
    EXPECT_EQ(o.error, c.error) << what;
    // Remembering is on unless the first argument is "--no-remember", so a new row that uses this
    // option must put it first.
    EXPECT_EQ(o.remember, c.args.empty() || c.args.front() != "--no-remember") << what;
  }
  LaunchOptions bad;
  bad.error = "Unknown option '--bogus'.";
  // The full text is the program's name, the error, a line break and then the usage.
  EXPECT_EQ(LaunchErrorText(bad), "kvr-ip-scanner: Unknown option '--bogus'.\n" + LaunchUsage());
  EXPECT_EQ(kLaunchUsageError, 2);
}

}  // namespace
}  // namespace kvr
