// kvrctl info: identity, firmware, signal and settings of each target (never its keys).

#include <iostream>

#include <nlohmann/json.hpp>

#include "apps/kvrctl/cli.h"
#include "fleet/output.h"
#include "protocol/csv_cell.h"
#include "protocol/text.h"

namespace kvrctl {

using namespace kvr;
using namespace kvr::fleet;

namespace {

int RunInfo(const Options& o, NetworkPorts& net, const std::vector<std::string>& targets) {
  const auto addresses = ResolveTargets(o, net, targets);
  std::vector<Job> jobs;
  for (uint32_t a : addresses) jobs.push_back(MakeInfoJob(a));
  JobRecording recording(o, "info", AddressTexts(addresses), nlohmann::json::object());
  JobRunner runner(*net.device, *net.clock, {}, net.locks.get());
  RunObserver observer;
  // Recorded as each ends, so that a run cut short keeps what it read.
  observer.on_finished = [&](size_t index) { recording.Result(jobs[index]); };
  runner.Run(jobs, o.parallel > 0 ? o.parallel : 64, observer);

  bool any_failed = false;
  nlohmann::json records = nlohmann::json::array();
  std::vector<FoundDevice> found;
  for (const Job& job : jobs) {
    if (job.failed || !job.link) {
      any_failed = true;
      if (o.json) {
        records.push_back({{"address", Ipv4Text(job.address)},
                           {"ok", false},
                           {"error", TerminalSafe(job.error)}});
      } else {
        std::cerr << ResultLine(job, "info") << "\n";
      }
      continue;
    }
    found.push_back(FoundDevice{job.address, *job.link});
    if (o.json) {
      nlohmann::json j = DeviceJson(job.address, *job.link, true);
      j["ok"] = true;
      records.push_back(j);
    }
  }
  if (o.json) {
    std::cout << records.dump(2) << "\n";
  } else if (o.csv) {
    if (o.bom) std::cout << kvr::kUtf8Bom;
    std::cout << DeviceCsv(found, true);
  } else {
    for (size_t i = 0; i < found.size(); ++i) {
      if (i) std::cout << "\n";
      std::cout << DeviceDetails(found[i].address, found[i].info);
    }
  }
  recording.Finish(any_failed ? "failed" : "done");
  return any_failed ? kExitFailed : kExitOk;
}

}  // namespace

Command AddInfoCommand(CLI::App& app, Options& o) {
  auto targets = std::make_shared<std::vector<std::string>>();
  auto* info = app.add_subcommand("info", "identity, firmware, signal and settings (no keys)");
  info->add_option("TARGET", *targets, "an address, a range or all (with --site: default all)");
  AddCommonOptions(*info, o, true);
  AddSiteOptions(*info, o, false);
  info->footer(
      "Examples:\n"
      "  kvrctl info 10.0.0.21                    one device's identity and settings\n"
      "  kvrctl info all --json                   every device on the adapter's subnet\n"
      "  kvrctl info 10.0.0.0/24 --csv > b.csv    a table that set --from-csv takes back");
  AddTargetOptions(*info, o);
  return {info, [&o, targets](NetworkPorts& net) { return RunInfo(o, net, *targets); }};
}

}  // namespace kvrctl
