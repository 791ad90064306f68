// Scans and target resolution for kvrctl's commands: the adapter, the scan with its progress, and
// the addresses a command's TARGET words name.

#include <algorithm>
#include <iostream>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"
#include "fleet/output.h"
#include "protocol/text.h"

namespace kvrctl {

using namespace kvr;
using namespace kvr::fleet;

namespace {

// Turns a command's TARGET words into one list of device addresses, scanning when the words ask
// for it. ResolveTargets parses the words and has PlanScanOrThrow check each scan, then RunScan
// carries the plans out one after another and the devices found are merged with the addresses
// named outright. Failures leave as exceptions: UsageError where the command line is at fault,
// RunError otherwise. RunScan adds a neighbour sweep to the caller's NetworkPorts when a plan
// first needs one, and later scans reuse it.
RawAdapter PickAdapter(const Options& o) {
  std::string error;
  const auto adapters = MakeAdapterSource()->Enumerate(&error);
  if (!adapters) throw RunError{"cannot list the network adapters: " + error};
  AdapterChoice choice = ChooseAdapter(*adapters, o.interface_name);
  if (!choice.adapter) {
    if (choice.usage_error) throw UsageError{choice.error};
    throw RunError{choice.error};
  }
  return *choice.adapter;
}

ScanOptions MakeScanOptions(const Options& o, const ScanPlan& plan) {
  ScanOptions s;
  s.timeout_ms = o.timeout_ms;
  s.retries = o.retries;
  s.concurrency = o.concurrency;
  s.link_layer = plan.link_layer;
  s.source = plan.source;
  return s;
}

}  // namespace

ScanPlan PlanScanOrThrow(const Options& o, const std::vector<std::string>& ranges) {
  std::optional<RawAdapter> adapter;
  // The adapter is looked up when no range is given or when the user named an interface. With
  // ranges alone it stays empty, so a failure to list the adapters cannot stop such a scan.
  if (ranges.empty() || !o.interface_name.empty()) adapter = PickAdapter(o);
  ScanPlanResult r = PlanScan(ranges, adapter, o.probe_only);
  if (!r.plan) {
    if (r.usage_error) throw UsageError{r.error};
    throw RunError{r.error};
  }
  return std::move(*r.plan);
}

ScanReport RunScan(const Options& o, NetworkPorts& net, const ScanPlan& plan) {
  if (plan.link_layer && !net.sweep) net.sweep = MakeNeighbourSweep();
  // The sweep is passed by plan, not by presence: net.sweep may be left over from an earlier plan
  // that needed it.
  Discovery discovery(*net.exchanger, plan.link_layer ? net.sweep.get() : nullptr);
  Progress progress(StderrIsTerminal() && !o.quiet);
  std::string stage;
  int64_t stage_start = net.clock->NowMs();
  // Closes the stage that just ended. Before the first stage the name is empty and nothing is
  // printed; Done() comes first to finish the progress display before the timing line.
  auto stage_done = [&] {
    if (o.verbose && !stage.empty()) {
      progress.Done();
      std::cerr << stage << ": " << (net.clock->NowMs() - stage_start) << " ms\n";
    }
  };
  ScanObserver observer;
  observer.on_stage = [&](const std::string& name, size_t total) {
    // Must run before stage and stage_start are overwritten, because it reads both by reference.
    stage_done();
    stage = "scan: " + name;
    stage_start = net.clock->NowMs();
    progress.Show(stage, 0, total);
  };
  observer.on_progress = [&](size_t done, size_t total) { progress.Show(stage, done, total); };
  ScanReport report = discovery.Scan(plan.hosts, MakeScanOptions(o, plan), observer);
  // No further on_stage call follows the last stage, so its time is reported here.
  stage_done();
  progress.Done();
  if (!o.quiet) {
    for (const auto& note : report.notes) std::cerr << "note: " << TerminalSafe(note) << "\n";
  }
  // Never quiet: devices may be missing.
  if (!report.complete()) std::cerr << "kvrctl: " << UncheckedText(report) << "\n";
  return report;
}

std::vector<uint32_t> ResolveTargets(const Options& o, NetworkPorts& net,
                                     const std::vector<std::string>& given) {
  // In a site, no TARGET means the devices a scan of the site's ranges finds.
  const std::vector<std::string> targets =
      given.empty() && o.site_context ? std::vector<std::string>{"all"} : given;
  if (targets.empty()) throw UsageError{"give at least one TARGET (an address, a range or all)"};
  std::string error;
  const auto words = ParseTargetWords(targets, o.ranges, &error);
  if (!words) throw UsageError{error};
  std::vector<uint32_t> found;
  if (words->scans()) {
    // Every plan is checked (sizes included) before the first scan starts.
    std::vector<ScanPlan> plans;
    if (words->default_subnet) plans.push_back(PlanScanOrThrow(o, {}));
    if (!words->ranges.empty()) plans.push_back(PlanScanOrThrow(o, words->ranges));
    std::vector<FoundDevice> devices;
    for (const ScanPlan& plan : plans) {
      for (const auto& d : RunScan(o, net, plan).devices) {
        found.push_back(d.address);
        devices.push_back(d);
      }
    }
    // `all` in a site: the expected devices the scan did not find are named, never left out
    // silently (they get nothing).
    if (o.site_context && std::find(targets.begin(), targets.end(), "all") != targets.end()) {
      std::vector<uint32_t> hosts;
      for (const ScanPlan& plan : plans)
        hosts.insert(hosts.end(), plan.hosts.begin(), plan.hosts.end());
      ReportExpected(o, devices, o.ranges == SiteRanges(o) ? nullptr : &hosts);
    }
    if (found.empty()) throw RunError{"no devices found"};
  }
  return MergeTargets(words->addresses, found);
}

std::vector<std::string> AddressTexts(const std::vector<uint32_t>& addresses) {
  std::vector<std::string> out;
  for (uint32_t a : addresses) out.push_back(Ipv4Text(a));
  return out;
}

}  // namespace kvrctl
