// kvrctl scan: the devices on IPv4 ranges or the adapter's subnet, as a table, JSON or CSV.

#include <iostream>

#include <nlohmann/json.hpp>

#include "apps/kvrctl/cli.h"
#include "fleet/output.h"
#include "protocol/csv_cell.h"

namespace kvrctl {

using namespace kvr::fleet;

namespace {

// Plans, scans, records and prints, then compares the result with the devices the site expects.
// Only the device list goes to standard output; the summary goes to standard error, so redirected
// output stays parseable.
int RunScanCommand(const Options& o, NetworkPorts& net, const std::vector<std::string>& given) {
  // A site's scan covers its ranges unless ranges are given.
  const std::vector<std::string> ranges = given.empty() && o.site_context ? o.ranges : given;
  // Planned before the recording is opened, so ranges that cannot be planned throw without leaving
  // a scan on record.
  const ScanPlan plan = PlanScanOrThrow(o, ranges);
  JobRecording recording(
      o, "scan", ranges,
      {{"timeout_ms", o.timeout_ms}, {"retries", o.retries}, {"probe_only", o.probe_only}});
  const int64_t start = net.clock->NowMs();
  const ScanReport report = RunScan(o, net, plan);
  const int64_t took = net.clock->NowMs() - start;
  for (const auto& d : report.devices) recording.Found(d);
  // Only a complete scan says which devices are there and which are not.
  recording.Finish(report.complete() ? "done" : "failed");
  if (o.json) {
    // Made an array explicitly, so that a scan that finds nothing prints [] and not null.
    nlohmann::json records = nlohmann::json::array();
    for (const auto& d : report.devices) records.push_back(DeviceJson(d.address, d.info, false));
    std::cout << records.dump(2) << "\n";
  } else if (o.csv) {
    // The byte order mark has to come before the first byte of the table.
    if (o.bom) std::cout << kvr::kUtf8Bom;
    std::cout << DeviceCsv(report.devices, false);
  } else {
    std::cout << DeviceTable(report.devices);
  }
  if (!o.quiet) std::cerr << ScanSummary(report, took, plan.link_layer) << "\n";
  const bool missing =
      ReportExpected(o, report.devices, ranges == SiteRanges(o) ? nullptr : &plan.hosts);
  // Tested first, so --allow-missing excuses absent devices but not an incomplete scan.
  if (!report.complete()) return kExitFailed;
  return missing && !o.allow_missing ? kExitFailed : kExitOk;
}

}  // namespace

// The ranges are shared with the callback because parsing fills them after this function returns.
Command AddScanCommand(CLI::App& app, Options& o) {
  auto ranges = std::make_shared<std::vector<std::string>>();
  auto* scan =
      app.add_subcommand("scan", "find the devices on IPv4 ranges or the adapter's subnet");
  scan->add_option("RANGE", *ranges, "CIDR (10.0.0.0/22), start-end, or an address");
  AddCommonOptions(*scan, o, true);
  AddSiteOptions(*scan, o, true);
  scan->footer(
      "Examples:\n"
      "  kvrctl scan                              the adapter's subnet\n"
      "  kvrctl scan 10.0.0.0/22 --json           a block, as JSON records\n"
      "  kvrctl scan 10.0.0.20-40 --csv > a.csv   a range, as a table for a spreadsheet\n"
      "  kvrctl scan --site \"Plant 4\"             a site's ranges, recorded; exit 1 when an\n"
      "                                           expected device is missing");
  return {scan, [&o, ranges](NetworkPorts& net) { return RunScanCommand(o, net, *ranges); }};
}

}  // namespace kvrctl
