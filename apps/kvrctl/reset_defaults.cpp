// kvrctl reset-defaults: every setting back to its default; the device reboots.

#include "apps/kvrctl/cli.h"

namespace kvrctl {

// Fills in a SimpleCommand with both a confirm_action and a line of confirm_details, so
// AddSimpleCommand adds --yes and passes that line to Confirm with the resolved addresses before
// it runs a reset job for each.
Command AddResetDefaultsCommand(CLI::App& app, Options& o) {
  return AddSimpleCommand(app, o,
                          {"reset-defaults",
                           "reset the devices to their default settings",
                           "reset to defaults",
                           {"every setting returns to its default and the device reboots"},
                           [](uint32_t a) { return kvr::fleet::MakeResetJob(a); },
                           "Examples:\n"
                           "  kvrctl reset-defaults 10.0.0.21\n"
                           "  kvrctl reset-defaults 10.0.0.21 10.0.0.22 --yes"});
}

}  // namespace kvrctl
