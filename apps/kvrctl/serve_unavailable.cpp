// kvrctl serve in a build without the dashboard's HTTP library: the command exists and says so.

#include <CLI/CLI.hpp>

#include <iostream>

#include "apps/kvrctl/serve.h"

namespace kvr::kvrctl {

CLI::App* AddServeCommand(CLI::App& app, ServeArgs& a) {
  auto* cmd = app.add_subcommand("serve", "the fleet dashboard (not in this build)");
  cmd->add_option("--listen", a.listen);
  cmd->add_flag("--open", a.open);
  cmd->add_flag("--allow-remote", a.allow_remote);
  return cmd;
}

int RunServe(const ServeArgs&) {
  std::cerr << "kvrctl: this build has no dashboard (built without cpp-httplib)\n";
  return 1;
}

}  // namespace kvr::kvrctl
