// kvrctl: discovery, configuration and firmware of the family's devices from the command line, for
// scripts and fleets. The work is done by the fleet library; this file parses options, reads
// secrets, asks for confirmation and shows progress.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/kvrctl/console.h"
#include "apps/kvrctl/serve.h"
#include "fleet/change_csv.h"
#include "fleet/change_set.h"
#include "fleet/device_ops.h"
#include "fleet/discovery.h"
#include "fleet/output.h"
#include "fleet/target_range.h"
#include "kvr_version.h"
#include "protocol/config_files.h"
#include "protocol/text.h"
#include "runtime/host_facts.h"
#include "runtime/platform.h"

namespace {

using namespace kvr;
using namespace kvr::fleet;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A problem with the command as given: reported in one line, exit status 2, nothing sent.
struct UsageError {
  std::string message;
};
// A problem while running (no adapter, nothing found): one line, exit status 1.
struct RunError {
  std::string message;
};

struct Options {
  bool quiet = false;
  bool yes = false;
  bool json = false;
  bool csv = false;
  int timeout_ms = 600;
  int retries = 1;
  int concurrency = 256;
  int parallel = 0;  // 0: the command's default
  std::string interface_name;
  std::vector<std::string> ranges;  // what `all` scans
  bool probe_only = false;
  bool verbose = false;
};

// Progress on standard error, only on a terminal and not when quiet.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { Done(); }

  void Show(const std::string& label, size_t done, size_t total) {
    if (!enabled_) return;
    constexpr size_t kWidth = 30;
    const size_t filled = total == 0 ? kWidth : std::min(kWidth, done * kWidth / total);
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    std::fprintf(stderr, "\r\033[K%s [%s] %zu/%zu", label.c_str(), bar.c_str(), done, total);
    std::fflush(stderr);
    shown_ = true;
  }
  void Done() {
    if (enabled_ && shown_) {
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
    }
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
};

using ::kvrctl::PathFromUtf8;
using ::kvrctl::StderrIsTerminal;
using ::kvrctl::StdinIsTerminal;

// Reads at most `limit` bytes; false when there is more (a FIFO or a device file may never end).
bool ReadAtMost(std::istream& in, size_t limit, std::string& text) {
  text.assign(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text.size() <= limit;
}

constexpr size_t kMaxSecretFileBytes = 4096;         // a key is one short line
constexpr size_t kMaxTableBytes = 16 * 1024 * 1024;  // far beyond any fleet

// --- secrets ---------------------------------------------------------------------------------

class SecretReader {
 public:
  // `source`: a file path, or "-" for standard input (a prompt without echo on a terminal).
  std::string Read(const std::string& source, const std::string& what,
                   const std::filesystem::path& base = {}) {
    std::string text;
    if (source == "-") {
      if (stdin_used_) throw UsageError{"only one secret can come from standard input"};
      stdin_used_ = true;
      if (StdinIsTerminal()) return ::kvrctl::ReadSecretLine(what);
      stdin_drained_ = true;
      if (!ReadAtMost(std::cin, kMaxSecretFileBytes, text)) {
        throw UsageError{what + ": standard input is too long to hold a key"};
      }
    } else {
      std::filesystem::path path = PathFromUtf8(source);
      if (path.is_relative() && !base.empty()) path = base / path;
      std::ifstream in(path, std::ios::binary);
      // The path is not repeated: a key typed where its file was meant would be shown.
      if (!in) throw UsageError{what + ": cannot read its file (" + std::strerror(errno) + ")"};
      if (!ReadAtMost(in, kMaxSecretFileBytes, text)) {
        throw UsageError{what + ": its file is too long to hold a key"};
      }
    }
    // One line end at the end is how files are written; anything else belongs to the key.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_of("\r\n") != std::string::npos) {
      throw UsageError{what + ": the file holds more than one line"};
    }
    return text;
  }
  // Standard input was read to its end, so no answer to a confirmation can come from it.
  bool stdin_drained() const { return stdin_drained_; }

 private:
  bool stdin_used_ = false;
  bool stdin_drained_ = false;
};

// --- confirmation ----------------------------------------------------------------------------

// Checked before targets are resolved as well, so that a refusal comes before any scan.
void RequireConfirmable(const Options& o, const std::string& action, bool stdin_taken) {
  if (o.yes) return;
  if (!StdinIsTerminal() || stdin_taken) {
    throw UsageError{"refusing to " + action +
                     " without confirmation: standard input is not a terminal; add --yes"};
  }
}

void Confirm(const Options& o, const std::string& action, const std::vector<std::string>& targets,
             const std::vector<std::string>& details, bool stdin_taken) {
  if (o.yes) return;
  RequireConfirmable(o, action, stdin_taken);
  std::cerr << action << " on " << targets.size() << (targets.size() == 1 ? " device" : " devices")
            << ":";
  for (const auto& t : targets) std::cerr << " " << t;
  std::cerr << "\n";
  for (const auto& d : details) std::cerr << "  " << TerminalSafe(d) << "\n";
  std::cerr << "Proceed? [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  if (answer != "y" && answer != "Y" && answer != "yes") throw RunError{"cancelled"};
}

// --- discovery -------------------------------------------------------------------------------

struct NetworkPorts {
  std::unique_ptr<AsyncExchanger> exchanger = MakeAsyncExchanger();
  std::unique_ptr<PauseClock> clock = MakePauseClock();
  std::unique_ptr<NeighbourSweep> sweep;
};

struct ScanPlan {
  std::vector<uint32_t> hosts;
  bool link_layer = true;
  uint32_t source = 0;
  std::string description;
};

// The adapter named by --interface, or the first one that is up with an IPv4 address and is no
// loopback.
RawAdapter PickAdapter(const Options& o) {
  std::string error;
  const auto adapters = MakeAdapterSource()->Enumerate(&error);
  if (!adapters) throw RunError{"cannot list the network adapters: " + error};
  for (const auto& a : *adapters) {
    if (!o.interface_name.empty()) {
      // On Windows the adapter's name is a GUID; its friendly name is what people use.
      if (a.name != o.interface_name && a.friendly_name != o.interface_name) continue;
      if (a.address.empty()) throw RunError{"adapter " + a.name + " has no IPv4 address"};
      return a;
    }
    if (a.address.empty() || a.if_type == kIfTypeLoopback || a.oper_status != kOperStatusUp) {
      continue;
    }
    return a;
  }
  if (!o.interface_name.empty()) throw UsageError{"no adapter named " + o.interface_name};
  throw RunError{"no usable network adapter (up, with an IPv4 address); give a range"};
}

ScanPlan PlanScan(const Options& o, const std::vector<std::string>& range_texts) {
  ScanPlan plan;
  std::vector<AddressRange> ranges;
  std::optional<RawAdapter> adapter;
  if (range_texts.empty() || !o.interface_name.empty()) adapter = PickAdapter(o);
  if (range_texts.empty()) {
    const auto address = ParseIpv4(adapter->address);
    const auto subnet = address ? SubnetRange(*address, adapter->prefix_length) : std::nullopt;
    if (!subnet) throw RunError{"adapter " + adapter->name + " has no usable subnet"};
    ranges.push_back(*subnet);
    plan.description =
        adapter->name + " " + adapter->address + "/" + std::to_string(adapter->prefix_length);
  } else {
    for (const auto& text : range_texts) {
      const RangeParse r = ParseRange(text);
      if (!r.range) throw UsageError{r.error};
      ranges.push_back(*r.range);
    }
  }
  std::string error;
  auto hosts = ExpandRanges(ranges, &error);
  if (!hosts) throw UsageError{error};
  plan.hosts = std::move(*hosts);
  if (adapter) plan.source = ParseIpv4(adapter->address).value_or(0);
  const bool all_loopback = std::all_of(plan.hosts.begin(), plan.hosts.end(), IsLoopback);
  plan.link_layer =
      !o.probe_only && !all_loopback && !(adapter && adapter->if_type == kIfTypeLoopback);
  return plan;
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

ScanReport RunScan(const Options& o, NetworkPorts& net, const ScanPlan& plan) {
  if (plan.link_layer && !net.sweep) net.sweep = MakeNeighbourSweep();
  Discovery discovery(*net.exchanger, plan.link_layer ? net.sweep.get() : nullptr);
  Progress progress(StderrIsTerminal() && !o.quiet);
  std::string stage;
  int64_t stage_start = net.clock->NowMs();
  auto stage_done = [&] {
    if (o.verbose && !stage.empty()) {
      progress.Done();
      std::cerr << stage << ": " << (net.clock->NowMs() - stage_start) << " ms\n";
    }
  };
  ScanObserver observer;
  observer.on_stage = [&](const std::string& name, size_t total) {
    stage_done();
    stage = "scan: " + name;
    stage_start = net.clock->NowMs();
    progress.Show(stage, 0, total);
  };
  observer.on_progress = [&](size_t done, size_t total) { progress.Show(stage, done, total); };
  ScanReport report = discovery.Scan(plan.hosts, MakeScanOptions(o, plan), observer);
  stage_done();
  progress.Done();
  if (!o.quiet) {
    for (const auto& note : report.notes) std::cerr << "note: " << TerminalSafe(note) << "\n";
  }
  // Never quiet: devices may be missing.
  if (!report.complete()) std::cerr << "kvrctl: " << UncheckedText(report) << "\n";
  return report;
}

// Targets: addresses, ranges (the devices a scan of the range finds) and `all` (a scan of the
// adapter's subnet, or of --range). Addresses in the order given, each once.
std::vector<uint32_t> ResolveTargets(const Options& o, NetworkPorts& net,
                                     const std::vector<std::string>& targets) {
  if (targets.empty()) throw UsageError{"give at least one TARGET (an address, a range or all)"};
  std::vector<uint32_t> out;
  std::vector<std::string> scan_ranges;
  bool scan_all = false;
  // Parse everything first, so that a typo is refused before any scan.
  std::vector<std::optional<uint32_t>> singles;
  for (const auto& t : targets) {
    if (t == "all") {
      scan_all = true;
      singles.push_back(std::nullopt);
    } else if (IsRangeText(t)) {
      const RangeParse r = ParseRange(t);
      if (!r.range) throw UsageError{r.error};
      scan_ranges.push_back(t);
      singles.push_back(std::nullopt);
    } else {
      const auto a = ParseIpv4(t);
      if (!a) throw UsageError{"invalid target \"" + t + "\" (an address, a range or all)"};
      singles.push_back(a);
    }
  }
  std::vector<std::string> ranges = scan_ranges;
  if (scan_all) ranges.insert(ranges.end(), o.ranges.begin(), o.ranges.end());
  const bool default_subnet = scan_all && o.ranges.empty();
  for (const auto& s : singles) {
    if (s) out.push_back(*s);
  }
  if (!ranges.empty() || default_subnet) {
    // Every plan is checked (sizes included) before the first scan starts.
    std::vector<ScanPlan> plans;
    if (default_subnet) plans.push_back(PlanScan(o, {}));
    if (!ranges.empty()) plans.push_back(PlanScan(o, ranges));
    std::vector<uint32_t> found;
    for (const ScanPlan& plan : plans) {
      for (const auto& d : RunScan(o, net, plan).devices) found.push_back(d.address);
    }
    if (found.empty()) throw RunError{"no devices found"};
    out.insert(out.end(), found.begin(), found.end());
  }
  std::vector<uint32_t> unique;
  for (uint32_t a : out) {
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  }
  return unique;
}

std::vector<std::string> AddressTexts(const std::vector<uint32_t>& addresses) {
  std::vector<std::string> out;
  for (uint32_t a : addresses) out.push_back(Ipv4Text(a));
  return out;
}

// --- running jobs ----------------------------------------------------------------------------

// A row of a settings table that no device answered to: a failed target of its own, named by the
// MAC it asked for.
struct UnmatchedRow {
  std::string mac;
  std::string error;
};

int RunJobs(const Options& o, NetworkPorts& net, std::vector<Job>& jobs, int parallel,
            const std::string& operation, const std::vector<UnmatchedRow>& unmatched = {}) {
  JobRunner runner(*net.exchanger, *net.clock);
  Progress progress(StderrIsTerminal() && !o.quiet);
  size_t finished = 0;
  RunObserver observer;
  observer.on_finished = [&](size_t) {
    ++finished;
    progress.Show(operation, finished, jobs.size());
  };
  observer.on_upload = [&](size_t job, size_t sent, size_t total) {
    progress.Show(operation + " " + Ipv4Text(jobs[job].address), sent, total);
  };
  progress.Show(operation, 0, jobs.size());
  runner.Run(jobs, parallel, observer);
  progress.Done();

  bool any_failed = false;
  nlohmann::json records = nlohmann::json::array();
  for (const Job& job : jobs) {
    any_failed = any_failed || job.failed;
    if (o.json) {
      records.push_back(ResultJson(job, operation));
    } else {
      std::cout << ResultLine(job, operation) << "\n";
    }
  }
  for (const UnmatchedRow& row : unmatched) {
    any_failed = true;
    if (o.json) {
      records.push_back({{"address", nullptr},
                         {"mac", row.mac},
                         {"operation", operation},
                         {"ok", false},
                         {"error", row.error},
                         {"notes", nlohmann::json::array()}});
    } else {
      std::cout << row.mac << "  FAILED  " << operation << ": " << row.error << "\n";
    }
  }
  if (o.json) std::cout << records.dump(2) << "\n";
  return any_failed ? kExitFailed : kExitOk;
}

// --- commands --------------------------------------------------------------------------------

int CommandScan(const Options& o, NetworkPorts& net, const std::vector<std::string>& ranges) {
  const ScanPlan plan = PlanScan(o, ranges);
  const int64_t start = net.clock->NowMs();
  const ScanReport report = RunScan(o, net, plan);
  const int64_t took = net.clock->NowMs() - start;
  if (o.json) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& d : report.devices) records.push_back(DeviceJson(d.address, d.info, false));
    std::cout << records.dump(2) << "\n";
  } else if (o.csv) {
    std::cout << DeviceCsv(report.devices, false);
  } else {
    std::cout << DeviceTable(report.devices);
  }
  if (!o.quiet) std::cerr << ScanSummary(report, took, plan.link_layer) << "\n";
  return report.complete() ? kExitOk : kExitFailed;
}

int CommandInfo(const Options& o, NetworkPorts& net, const std::vector<std::string>& targets) {
  const auto addresses = ResolveTargets(o, net, targets);
  std::vector<Job> jobs;
  for (uint32_t a : addresses) jobs.push_back(MakeInfoJob(a));
  JobRunner runner(*net.exchanger, *net.clock);
  runner.Run(jobs, o.parallel > 0 ? o.parallel : 64);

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
    std::cout << DeviceCsv(found, true);
  } else {
    for (size_t i = 0; i < found.size(); ++i) {
      if (i) std::cout << "\n";
      std::cout << DeviceDetails(found[i].address, found[i].info);
    }
  }
  return any_failed ? kExitFailed : kExitOk;
}

struct SetArgs {
  std::vector<std::string> targets;
  ChangeText text;
  std::optional<std::string> ap_key_file;
  std::optional<std::string> sta_key_file;
  std::optional<std::string> web_key_file;
  std::optional<std::string> from_csv;
};

ChangeSet ValidatedOrThrow(const ChangeText& text, const std::string& prefix) {
  const ChangeParse parsed = ValidateChanges(text);
  if (!parsed.changes) {
    std::string all;
    for (const auto& e : parsed.errors) all += (all.empty() ? "" : "\n") + prefix + e;
    throw UsageError{all};
  }
  return *parsed.changes;
}

int CommandSet(const Options& o, NetworkPorts& net, SetArgs& a) {
  SecretReader secrets;
  std::vector<Job> jobs;
  std::vector<std::string> details;

  if (a.from_csv) {
    const bool has_setting = a.text.location || a.text.ap_ssid || a.text.ap_open ||
                             a.text.sta_ssid || a.text.sta_key_type || a.text.mode ||
                             a.text.static_address || a.text.no_static || a.text.modbus_port ||
                             a.text.reboot || a.ap_key_file || a.sta_key_file || a.web_key_file;
    if (has_setting) throw UsageError{"--from-csv takes every setting from the table"};
    std::ifstream in(PathFromUtf8(*a.from_csv), std::ios::binary);
    if (!in) throw UsageError{"--from-csv: cannot read " + *a.from_csv};
    std::string table;
    if (!ReadAtMost(in, kMaxTableBytes, table)) {
      throw UsageError{"--from-csv: " + *a.from_csv + " is larger than " +
                       std::to_string(kMaxTableBytes) + " bytes"};
    }
    std::vector<std::string> errors;
    auto rows = ParseChangeRows(table, &errors);
    if (!rows) {
      std::string text;
      for (const auto& e : errors) text += (text.empty() ? "" : "\n") + ("--from-csv: " + e);
      throw UsageError{text};
    }
    const std::filesystem::path base = PathFromUtf8(*a.from_csv).parent_path();
    // Validate every row before anything goes out.
    std::vector<std::pair<ChangeRow, ChangeSet>> planned;
    for (auto& row : *rows) {
      const std::string where = "--from-csv line " + std::to_string(row.line) + ": ";
      if (row.ap_key_file)
        row.text.ap_key = secrets.Read(*row.ap_key_file, where + "access-point key", base);
      if (row.sta_key_file)
        row.text.sta_key = secrets.Read(*row.sta_key_file, where + "station key", base);
      if (row.web_key_file)
        row.text.web_key = secrets.Read(*row.web_key_file, where + "web key", base);
      planned.push_back({row, ValidatedOrThrow(row.text, where)});
    }
    RequireConfirmable(o, "change settings", secrets.stdin_drained());
    // Rows matched by MAC need to know which device has which MAC: probe the targets.
    const bool need_macs =
        std::any_of(planned.begin(), planned.end(), [](const auto& p) { return !p.first.address; });
    std::map<std::array<uint8_t, 6>, uint32_t> by_mac;
    if (need_macs) {
      std::vector<std::string> targets = a.targets;
      if (targets.empty()) targets.push_back("all");
      const auto addresses = ResolveTargets(o, net, targets);
      Discovery discovery(*net.exchanger, nullptr, nullptr);
      ScanOptions so;
      so.timeout_ms = std::max(o.timeout_ms, 1000);
      so.retries = o.retries;
      const auto found = discovery.Probe(addresses, so, nullptr);
      for (const auto& f : found) {
        if (f) by_mac[f->info.mac] = f->address;
      }
    }
    std::vector<UnmatchedRow> unmatched;
    // Two rows for one device would interleave their file transfers to it.
    std::map<uint32_t, size_t> row_of;
    for (const auto& [row, changes] : planned) {
      std::optional<uint32_t> address = row.address;
      if (!address) {
        const auto it = by_mac.find(*row.mac);
        if (it == by_mac.end()) {
          unmatched.push_back(
              {MacText(*row.mac),
               "line " + std::to_string(row.line) + ": no device with this MAC among the targets"});
          continue;
        }
        address = it->second;
      }
      if (const auto [seen, added] = row_of.emplace(*address, row.line); !added) {
        throw UsageError{"--from-csv line " + std::to_string(row.line) + ": " + Ipv4Text(*address) +
                         " already has a row (line " + std::to_string(seen->second) + ")"};
      }
      jobs.push_back(MakeSetJob(*address, changes, row.mac));
      for (const auto& line : DescribeChanges(changes))
        details.push_back(Ipv4Text(*address) + ": " + line);
    }
    std::vector<std::string> texts;
    for (const Job& j : jobs) texts.push_back(Ipv4Text(j.address));
    if (!jobs.empty()) Confirm(o, "change settings", texts, details, secrets.stdin_drained());
    const int parallel = o.parallel > 0 ? o.parallel : 32;
    return RunJobs(o, net, jobs, parallel, "set", unmatched);
  }

  if (a.ap_key_file) a.text.ap_key = secrets.Read(*a.ap_key_file, "access-point key");
  if (a.sta_key_file) a.text.sta_key = secrets.Read(*a.sta_key_file, "station key");
  if (a.web_key_file) a.text.web_key = secrets.Read(*a.web_key_file, "web key");
  const ChangeSet changes = ValidatedOrThrow(a.text, "");
  if (a.targets.empty()) throw UsageError{"give at least one TARGET (an address, a range or all)"};
  RequireConfirmable(o, "change settings", secrets.stdin_drained());
  const auto addresses = ResolveTargets(o, net, a.targets);
  Confirm(o, "change settings", AddressTexts(addresses), DescribeChanges(changes),
          secrets.stdin_drained());
  for (uint32_t address : addresses) jobs.push_back(MakeSetJob(address, changes));
  return RunJobs(o, net, jobs, o.parallel > 0 ? o.parallel : 32, "set");
}

int CommandSimple(const Options& o, NetworkPorts& net, const std::string& command,
                  const std::vector<std::string>& targets) {
  if (command == "reboot") RequireConfirmable(o, "reboot", false);
  if (command == "reset-defaults") RequireConfirmable(o, "reset to defaults", false);
  const auto addresses = ResolveTargets(o, net, targets);
  if (command == "reboot") {
    Confirm(o, "reboot", AddressTexts(addresses), {}, false);
  } else if (command == "reset-defaults") {
    Confirm(o, "reset to defaults", AddressTexts(addresses),
            {"every setting returns to its default and the device reboots"}, false);
  }
  std::vector<Job> jobs;
  for (uint32_t a : addresses) {
    if (command == "locate") {
      jobs.push_back(MakeLocateJob(a));
    } else if (command == "reboot") {
      jobs.push_back(MakeRebootJob(a));
    } else {
      jobs.push_back(MakeResetJob(a));
    }
  }
  return RunJobs(o, net, jobs, o.parallel > 0 ? o.parallel : 32, command);
}

int CommandFirmware(const Options& o, NetworkPorts& net, std::vector<std::string> args,
                    const FirmwareOptions& fw) {
  if (args.size() < 2) throw UsageError{"give TARGET... and then IMAGE.bin"};
  const std::string image_path = args.back();
  args.pop_back();
  std::error_code ec;
  const auto size = std::filesystem::file_size(PathFromUtf8(image_path), ec);
  if (ec) throw UsageError{"cannot read the image " + image_path + ": " + ec.message()};
  if (size > kMaxImageSize) {
    throw UsageError{"the image " + image_path + " has " + std::to_string(size) +
                     " bytes; at most " + std::to_string(kMaxImageSize) + " fit the device"};
  }
  std::ifstream in(PathFromUtf8(image_path), std::ios::binary);
  if (!in) throw UsageError{"cannot read the image " + image_path};
  auto image = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(image->data()), static_cast<std::streamsize>(image->size()));
  if (static_cast<size_t>(in.gcount()) != image->size()) {
    throw UsageError{"cannot read the whole image " + image_path};
  }
  RequireConfirmable(o, "update the firmware", false);
  const auto addresses = ResolveTargets(o, net, args);
  Confirm(o, "update the firmware", AddressTexts(addresses),
          {"image " + image_path + " (" + std::to_string(size) + " bytes, checksum " +
               Hex8(static_cast<uint32_t>(ImageSum(*image))) + ")",
           "each device reboots once its image is verified"},
          false);
  std::vector<Job> jobs;
  for (uint32_t a : addresses) jobs.push_back(MakeFirmwareJob(a, image, fw));
  return RunJobs(o, net, jobs, o.parallel > 0 ? o.parallel : 1, "firmware");
}

void AddCommonOptions(CLI::App& cmd, Options& o, bool output) {
  cmd.add_flag("-q,--quiet", o.quiet, "no progress and no notes on standard error");
  if (output) {
    auto* json = cmd.add_flag("--json", o.json, "JSON records on standard output");
    cmd.add_flag("--csv", o.csv, "CSV on standard output")->excludes(json);
  }
  cmd.add_option("--timeout-ms", o.timeout_ms,
                 "scans: how long each address is listened to in each stage")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  cmd.add_option("--retries", o.retries, "scans: further passes for silent addresses")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  cmd.add_option("--concurrency", o.concurrency, "scans: identity probes in flight at once")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  cmd.add_option("--interface", o.interface_name, "the adapter whose subnet `all` scans");
  cmd.add_flag("-v,--verbose", o.verbose, "scans: how long each stage took, on standard error");
  cmd.add_flag("--probe-only", o.probe_only,
               "scans: skip echo, neighbour resolution and the vendor check (routed networks)");
}

void AddTargetOptions(CLI::App& cmd, Options& o) {
  cmd.add_option("--range", o.ranges, "what `all` scans instead of the adapter's subnet");
  cmd.add_option("--parallel", o.parallel, "devices worked on at once")->check(CLI::Range(1, 1024));
}

// CLI11 repeats an unexpected argument whole, and "--web-key=..." (or the word after an unknown
// option) may be a key typed where its file was meant: name the unknown options, nothing more.
std::string UnexpectedArguments(const CLI::App& app, const std::vector<const CLI::App*>& commands,
                                int argc, char** argv) {
  const CLI::App* command = &app;
  std::vector<std::string> unknown;
  std::string hint;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (command == &app) {
      const auto it = std::find_if(commands.begin(), commands.end(),
                                   [&](const CLI::App* c) { return c->get_name() == arg; });
      if (it != commands.end()) {
        command = *it;
        continue;
      }
    }
    if (arg.size() < 2 || arg[0] != '-') continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (command->get_option_no_throw(name) || app.get_option_no_throw(name)) continue;
    unknown.push_back(name);
    if (hint.empty() && name.ends_with("-key") && command->get_option_no_throw(name + "-file")) {
      hint = "; a key is never taken from the command line: use " + name +
             "-file with a file or - (standard input)";
    }
  }
  if (unknown.empty()) return "unexpected argument" + hint;
  std::string names;
  for (const auto& n : unknown) names += (names.empty() ? "" : " ") + n;
  return (unknown.size() == 1 ? "unknown option " : "unknown options ") + names + hint;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  // The arguments as UTF-8, whatever the platform passed.
  std::vector<std::string> arguments = ::kvrctl::PrepareProcess(raw_argc, raw_argv);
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
  app.set_version_flag("--version", std::string("kvrctl ") + kvr::kVersion,
                       "print the program's name and version and exit");
  app.footer(
      "A TARGET is an address, a range (10.0.0.0/22, 10.0.0.20-10.0.0.40: the devices a scan of "
      "it\n"
      "finds) or all (the devices a scan of the adapter's subnet finds). Secrets are read from a\n"
      "file or from standard input (\"-\"; a prompt without echo on a terminal), never from the\n"
      "command line. Exit status: 0 all targets succeeded, 1 any failed, 2 usage error.");

  std::vector<std::string> scan_ranges;
  auto* scan =
      app.add_subcommand("scan", "find the devices on IPv4 ranges or the adapter's subnet");
  scan->add_option("RANGE", scan_ranges, "CIDR (10.0.0.0/22), start-end, or an address");
  AddCommonOptions(*scan, o, true);

  std::vector<std::string> info_targets;
  auto* info = app.add_subcommand("info", "identity, firmware, signal and settings (no keys)");
  info->add_option("TARGET", info_targets)->required();
  AddCommonOptions(*info, o, true);
  AddTargetOptions(*info, o);

  SetArgs set_args;
  auto* set = app.add_subcommand("set", "change settings as the setup page's editors do");
  set->add_option("TARGET", set_args.targets);
  set->add_option("--location", set_args.text.location, "location text (1-31 bytes)");
  set->add_option("--ap-ssid", set_args.text.ap_ssid, "access-point SSID (1-31 bytes)");
  auto* ap_open = set->add_flag("--ap-open", set_args.text.ap_open, "open access point (no key)");
  set->add_option("--ap-key-file", set_args.ap_key_file,
                  "WPA/WPA2 access-point key (8-14 bytes) from a file or - (standard input)")
      ->excludes(ap_open);
  set->add_option("--sta-ssid", set_args.text.sta_ssid, "station SSID (1-31 bytes)");
  set->add_option("--sta-key-type", set_args.text.sta_key_type, "open, wep or wpa");
  set->add_option("--sta-key-file", set_args.sta_key_file,
                  "station key (8-14 bytes) from a file or - (standard input)");
  set->add_option("--mode", set_args.text.mode, "Wi-Fi mode: ap or station (the device reboots)");
  auto* no_static = set->add_flag("--no-static", set_args.text.no_static, "static address off");
  set->add_option("--static", set_args.text.static_address, "static address IP/MASK/GATEWAY")
      ->excludes(no_static);
  set->add_option("--modbus-port", set_args.text.modbus_port, "Modbus TCP port (0-65535)");
  set->add_option("--web-key-file", set_args.web_key_file,
                  "web login key (1-5 bytes) from a file or - (standard input)");
  set->add_flag("--reboot", set_args.text.reboot, "reboot once the settings are written");
  set->add_option("--from-csv", set_args.from_csv,
                  "a row of settings per device, matched by its address or mac column");
  set->add_flag("-y,--yes", o.yes, "do not ask for confirmation");
  AddCommonOptions(*set, o, false);
  set->add_flag("--json", o.json, "JSON records on standard output");
  AddTargetOptions(*set, o);

  std::map<std::string, std::vector<std::string>> simple_targets;
  for (const auto& [name, help] : std::vector<std::pair<std::string, std::string>>{
           {"locate", "make the devices show their locator"},
           {"reboot", "reboot the devices"},
           {"reset-defaults", "reset the devices to their default settings"}}) {
    auto* cmd = app.add_subcommand(name, help);
    cmd->add_option("TARGET", simple_targets[name])->required();
    if (name != "locate") cmd->add_flag("-y,--yes", o.yes, "do not ask for confirmation");
    AddCommonOptions(*cmd, o, false);
    cmd->add_flag("--json", o.json, "JSON records on standard output");
    AddTargetOptions(*cmd, o);
  }

  std::vector<std::string> fw_args;
  FirmwareOptions fw;
  int reboot_wait_s = fw.relink_window_ms / 1000;
  auto* firmware = app.add_subcommand("firmware", "upload, verify and boot a firmware image");
  firmware->add_option("TARGET... IMAGE.bin", fw_args)->required();
  firmware->add_flag("-y,--yes", o.yes, "do not ask for confirmation");
  firmware
      ->add_option("--reboot-wait-s", reboot_wait_s,
                   "how long a device may take to come back after its reboot")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  AddCommonOptions(*firmware, o, false);
  firmware->add_flag("--json", o.json, "JSON records on standard output");
  AddTargetOptions(*firmware, o);

  kvr::kvrctl::ServeArgs serve_args;
  auto* serve = kvr::kvrctl::AddServeCommand(app, serve_args);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError&) {
    const CLI::App& all = app;
    const std::vector<const CLI::App*> commands = all.get_subcommands({});
    std::cerr << "kvrctl: " << UnexpectedArguments(app, commands, argc, argv)
              << " (see kvrctl --help)\n";
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::cerr << "kvrctl: " << what << " (see kvrctl --help)\n";
    return kExitUsage;
  }

  if (serve->parsed()) return kvr::kvrctl::RunServe(serve_args);
  NetworkPorts net;
  try {
    if (scan->parsed()) return CommandScan(o, net, scan_ranges);
    if (info->parsed()) return CommandInfo(o, net, info_targets);
    if (set->parsed()) return CommandSet(o, net, set_args);
    if (firmware->parsed()) {
      fw.relink_window_ms = reboot_wait_s * 1000;
      return CommandFirmware(o, net, fw_args, fw);
    }
    for (const auto& [name, targets] : simple_targets) {
      if (app.got_subcommand(name)) return CommandSimple(o, net, name, targets);
    }
  } catch (const UsageError& e) {
    std::istringstream lines(e.message);
    // Messages quote what was given, a settings table's cells included: plain text only.
    for (std::string line; std::getline(lines, line);) {
      std::cerr << "kvrctl: " << TerminalSafe(line) << "\n";
    }
    return kExitUsage;
  } catch (const RunError& e) {
    std::cerr << "kvrctl: " << TerminalSafe(e.message) << "\n";
    return kExitFailed;
  }
  return kExitUsage;
}
