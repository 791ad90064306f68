// kvrctl locate: the devices show their locator.

#include "apps/kvrctl/cli.h"

namespace kvrctl {

// Fills in a SimpleCommand with an empty confirm_action, so AddSimpleCommand adds no --yes flag
// and asks nothing before it runs one locate job per resolved address.
Command AddLocateCommand(CLI::App& app, Options& o) {
  return AddSimpleCommand(app, o,
                          {"locate",
                           "make the devices show their locator",
                           "",
                           {},
                           [](uint32_t a) { return kvr::fleet::MakeLocateJob(a); },
                           "Examples:\n"
                           "  kvrctl locate 10.0.0.21\n"
                           "  kvrctl locate 10.0.0.20-10.0.0.40"});
}

}  // namespace kvrctl
