// kvrctl reboot.

#include "apps/kvrctl/cli.h"

namespace kvrctl {

// Fills in a SimpleCommand whose confirm_action is "reboot", so AddSimpleCommand adds --yes and
// calls Confirm with the resolved addresses before it runs a reboot job for each.
Command AddRebootCommand(CLI::App& app, Options& o) {
  return AddSimpleCommand(app, o,
                          {"reboot",
                           "reboot the devices",
                           "reboot",
                           {},
                           [](uint32_t a) { return kvr::fleet::MakeRebootJob(a); },
                           "Examples:\n"
                           "  kvrctl reboot 10.0.0.21\n"
                           "  kvrctl reboot all --range 10.0.4.0/24 --yes"});
}

}  // namespace kvrctl
