// kvrctl: discovery, configuration and firmware of the family's devices from the command line, for
// scripts and fleets. The work is done by the fleet library; each command lives in its own file
// and this one only parses the command line and dispatches.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"
#include "fleet/output.h"
#include "kvr_version.h"

using namespace kvrctl;

int main(int raw_argc, char** raw_argv) {
  // The arguments as UTF-8, whatever the platform passed.
  std::vector<std::string> arguments = PrepareProcess(raw_argc, raw_argv);
  std::vector<char*> argument_pointers;
  for (auto& a : arguments) argument_pointers.push_back(a.data());
  argument_pointers.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  char** argv = argument_pointers.data();
  Options o;
  CLI::App app{"kvrctl: find, configure and update kVR devices"};
  // "/tmp/x" is a path, never an option, on every platform.
  app.allow_windows_style_options(false);
  app.require_subcommand(1);
  app.footer(
      "A TARGET is an address, a range (10.0.0.0/22, 10.0.0.20-10.0.0.40: the devices a scan of "
      "it\n"
      "finds) or all (the devices a scan of the adapter's subnet finds). Secrets are read from a\n"
      "file or from standard input (\"-\"; a prompt without echo on a terminal), never from the\n"
      "command line. Exit status: 0 all targets succeeded, 1 any failed, 2 usage error, 130\n"
      "interrupted (Ctrl-C: the transfers under way finish, then what was done is listed; a\n"
      "second Ctrl-C ends at once).\n"
      "\n"
      "Examples:\n"
      "  kvrctl scan                                  the devices on the adapter's subnet\n"
      "  kvrctl info 192.168.1.0/24 --csv > fleet.csv  every device's settings, as a table\n"
      "  kvrctl set all --location \"Hall B\" --reboot   one setting for every device found\n"
      "  kvrctl scan --site \"Plant 4\"                 a site's ranges; says which devices are "
      "missing\n"
      "\n"
      "kvrctl COMMAND --help shows a command's options and examples.");
  app.set_version_flag("--version", std::string("kvrctl ") + kvr::kVersion,
                       "print the program's name and version and exit");

  const std::vector<Command> commands = {
      AddScanCommand(app, o),     AddInfoCommand(app, o),    AddSetCommand(app, o),
      AddLocateCommand(app, o),   AddRebootCommand(app, o),  AddResetDefaultsCommand(app, o),
      AddFirmwareCommand(app, o), AddServeCommand(app, o),   AddSiteCommand(app, o),
      AddHistoryCommand(app, o),  AddRestoreCommand(app, o),
  };

  const CLI::App& all = app;
  const std::vector<const CLI::App*> subcommands = all.get_subcommands({});
  if (const auto unknown = UnknownCommand(subcommands, argc, argv)) {
    std::cerr << "kvrctl: " << kvr::fleet::TerminalSafe(*unknown) << " (see kvrctl --help)\n";
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError&) {
    std::cerr << "kvrctl: " << UnexpectedArguments(app, subcommands, argc, argv) << "\n";
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::cerr << "kvrctl: " << what << " (see kvrctl --help)\n";
    return kExitUsage;
  }

  try {
    NetworkPorts net;
    net.pauses = TestPauses(std::getenv(kTestPauseDivisorVariable));
    // The site is opened before anything is sent: an unknown site is a usage error.
    PrepareSite(o);
    for (const Command& c : commands) {
      if (c.app->parsed()) return c.run(net);
    }
  } catch (const UsageError& e) {
    std::istringstream lines(e.message);
    // Messages quote what was given, a settings table's cells included: plain text only.
    for (std::string line; std::getline(lines, line);) {
      std::cerr << "kvrctl: " << kvr::fleet::TerminalSafe(line) << "\n";
    }
    return kExitUsage;
  } catch (const RunError& e) {
    std::cerr << "kvrctl: " << kvr::fleet::TerminalSafe(e.message) << "\n";
    return kExitFailed;
  }
  return kExitUsage;
}
