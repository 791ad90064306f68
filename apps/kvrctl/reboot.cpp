// kvrctl reboot.

#include "apps/kvrctl/cli.h"

namespace kvrctl {

Command AddRebootCommand(CLI::App& app, Options& o) {
  return AddSimpleCommand(app, o, {"reboot", "reboot the devices", "reboot", {}, [](uint32_t a) {
                                     return kvr::fleet::MakeRebootJob(a);
                                   }});
}

}  // namespace kvrctl
