// kvrctl serve in a build without the dashboard's HTTP library: the command exists, says so in
// plain words and refuses (exit 2, nothing served).

#include <CLI/CLI.hpp>

#include <iostream>

#include "apps/kvrctl/serve.h"

namespace kvr::kvrctl {

CLI::App* AddServeCommand(CLI::App& app, ServeArgs& a) {
  auto* cmd = app.add_subcommand("serve", "the fleet dashboard (not in this build)");
  cmd->add_option("--listen", a.listen);
  cmd->add_flag("--open", a.open);
  cmd->add_flag("--allow-remote", a.allow_remote);
  cmd->add_flag("-q,--quiet", a.quiet);
  cmd->add_option("--timeout-ms", a.timeout_ms);
  cmd->add_option("--retries", a.retries);
  cmd->add_option("--concurrency", a.concurrency);
  cmd->add_option("--interface", a.interface_name);
  return cmd;
}

int RunServe(const ServeArgs&) {
  std::cerr << "kvrctl: this copy of kvrctl has no fleet dashboard (its web server was left out "
               "when it was built); the other commands work as usual\n";
  return 2;
}

}  // namespace kvr::kvrctl
