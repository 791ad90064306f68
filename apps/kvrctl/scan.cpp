// kvrctl scan: the devices on IPv4 ranges or the adapter's subnet, as a table, JSON or CSV.

#include <iostream>

#include <nlohmann/json.hpp>

#include "apps/kvrctl/cli.h"
#include "fleet/output.h"
#include "protocol/csv_cell.h"

namespace kvrctl {

using namespace kvr::fleet;

namespace {

int RunScanCommand(const Options& o, NetworkPorts& net, const std::vector<std::string>& ranges) {
  const ScanPlan plan = PlanScanOrThrow(o, ranges);
  const int64_t start = net.clock->NowMs();
  const ScanReport report = RunScan(o, net, plan);
  const int64_t took = net.clock->NowMs() - start;
  if (o.json) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& d : report.devices) records.push_back(DeviceJson(d.address, d.info, false));
    std::cout << records.dump(2) << "\n";
  } else if (o.csv) {
    if (o.bom) std::cout << kvr::kUtf8Bom;
    std::cout << DeviceCsv(report.devices, false);
  } else {
    std::cout << DeviceTable(report.devices);
  }
  if (!o.quiet) std::cerr << ScanSummary(report, took, plan.link_layer) << "\n";
  return report.complete() ? kExitOk : kExitFailed;
}

}  // namespace

Command AddScanCommand(CLI::App& app, Options& o) {
  auto ranges = std::make_shared<std::vector<std::string>>();
  auto* scan =
      app.add_subcommand("scan", "find the devices on IPv4 ranges or the adapter's subnet");
  scan->add_option("RANGE", *ranges, "CIDR (10.0.0.0/22), start-end, or an address");
  AddCommonOptions(*scan, o, true);
  scan->footer(
      "Examples:\n"
      "  kvrctl scan                              the adapter's subnet\n"
      "  kvrctl scan 10.0.0.0/22 --json           a block, as JSON records\n"
      "  kvrctl scan 10.0.0.20-40 --csv > a.csv   a range, as a table for a spreadsheet");
  return {scan, [&o, ranges](NetworkPorts& net) { return RunScanCommand(o, net, *ranges); }};
}

}  // namespace kvrctl
