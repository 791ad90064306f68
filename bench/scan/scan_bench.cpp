// How long a range scan takes, phase by phase: the ping phase (echo sweep and neighbour batch),
// the walk (vendor checks and probes) and the step delays after each listed device.
//
// By default every run scans 1-254 of 127.0.5.x on Qt's loop with real TCP: a kvr-sim per device
// answers the probes, and a simulated link stands in for ICMP and ARP, which loopback lacks. Run
// with --scan-help for the options; the lab reuses the same runs with real ICMP and ARP
// (--scan-real-ports) against devices it has started itself (--scan-no-sims).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/scan/simulated_lan.h"
#include "discovery/scanner.h"
#include "protocol/text.h"
#include "runtime/form3_controls.h"
#include "runtime/platform.h"
#include "runtime/toolkit.h"
#include "tests/discovery/link_reply_bytes.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/fake_tcp_client.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/sim_process.h"
#include "tests/support/virtual_event_loop.h"

namespace kvr::bench {
namespace {

// Defaults describe a run on loopback. ParseOptions writes these once, before any run is
// registered; RegisterRuns and RunScan then only read them.
struct Options {
  bool virtual_loop = false;  // virtual time and scripted TCP: the model's figures, no processes
  bool real_ports = false;    // the system's ICMP and neighbour table instead of the simulated link
  bool start_sims = true;
  std::string prefix = "127.0.5.";
  std::string local = "127.0.5.254";
  int first = 1;
  int last = 254;
  std::vector<int> device_counts{0, 8, 32};
  std::vector<int> device_hosts;  // explicit device hosts instead of hosts spread over the range
  int arp_fail_ms = 3000;
  int os_code = 100;
  int bound_ms = 10 * 60 * 1000;
};

Options g_options;

constexpr const char* kHelp = R"(kvr_scan_bench options (the rest go to Google Benchmark):
  --scan-virtual             virtual time and scripted TCP instead of Qt's loop and kvr-sim
  --scan-real-ports          the system's ICMP echo and neighbour table (a lab with real links)
  --scan-no-sims             start no kvr-sim; the devices already run at their addresses
  --scan-prefix=P            subnet prefix with its trailing dot (default 127.0.5.)
  --scan-local=A             the PC's own address, skipped by the walk (default 127.0.5.254)
  --scan-range=F-L           host range (default 1-254)
  --scan-devices=N,N,...     device counts, one run each (default 0,8,32)
  --scan-device-hosts=H,...  these hosts are devices (one run), instead of spread hosts
  --scan-arp-fail-ms=MS      simulated link: an absent neighbour fails this long after its first
                             packet (default 3000, Linux's default)
  --scan-os-code=N           OsVersionCode (62 sends 1024-byte echoes; default 100)
)";

// Empty items are dropped, so "8,,32" gives 8 and 32, and an empty text gives an empty list. Text
// that does not start with a number makes std::stoi throw.
std::vector<int> ParseIntList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::stoi(item));
  }
  return out;
}

// Takes our own options out of argv; answers false when the program should stop.
bool ParseOptions(int* argc, char** argv) {
  // Arguments not known here are moved down over the ones taken out, and *argc shrinks to match.
  // With "prog --scan-virtual --benchmark_filter=x" the filter moves from place 2 to place 1 and
  // *argc becomes 2, so Google Benchmark sees only what is left for it.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    // Matches the name together with its "=", so --scan-devices cannot take --scan-device-hosts=5
    // for its own. An option given without "=" is not matched and stays in argv.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (arg == "--scan-help") {
      std::cout << kHelp;
      return false;
    } else if (arg == "--scan-virtual") {
      g_options.virtual_loop = true;
    } else if (arg == "--scan-real-ports") {
      g_options.real_ports = true;
    } else if (arg == "--scan-no-sims") {
      g_options.start_sims = false;
    } else if (auto v = value("--scan-prefix")) {
      g_options.prefix = *v;
    } else if (auto v2 = value("--scan-local")) {
      g_options.local = *v2;
    } else if (auto v3 = value("--scan-range")) {
      // A text without a dash means one host: find answers npos, and npos + 1 wraps to 0, so both
      // substr calls take the whole text and "7" gives first = last = 7.
      const auto dash = v3->find('-');
      g_options.first = std::stoi(v3->substr(0, dash));
      g_options.last = std::stoi(v3->substr(dash + 1));
    } else if (auto v4 = value("--scan-devices")) {
      g_options.device_counts = ParseIntList(*v4);
    } else if (auto v5 = value("--scan-device-hosts")) {
      g_options.device_hosts = ParseIntList(*v5);
    } else if (auto v6 = value("--scan-arp-fail-ms")) {
      g_options.arp_fail_ms = std::stoi(*v6);
    } else if (auto v7 = value("--scan-os-code")) {
      g_options.os_code = std::stoi(*v7);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  if (g_options.virtual_loop && g_options.real_ports) {
    std::cerr << "--scan-virtual and --scan-real-ports exclude each other\n";
    return false;
  }
  return true;
}

// `count` device hosts spread evenly over the range, the local address left out.
std::vector<int> SpreadHosts(int count) {
  std::vector<int> candidates;
  for (int h = g_options.first; h <= g_options.last; ++h) {
    if (g_options.prefix + std::to_string(h) != g_options.local) candidates.push_back(h);
  }
  std::vector<int> out;
  // Each host is taken from the middle of its share of the candidates. For 8 devices in 1-254 with
  // 254 as the local address there are 253 candidates: i = 0 picks index (0 + 126) / 8 = 15, host
  // 16, and i = 7 picks index 1897 / 8 = 237, host 238. A count of 0 never reaches the division.
  const size_t n = static_cast<size_t>(count);
  for (size_t i = 0; i < n && i < candidates.size(); ++i) {
    out.push_back(candidates[(i * candidates.size() + candidates.size() / 2) / n]);
  }
  return out;
}

// The index fills the last two bytes, so devices of one run get different MACs: index 5 ends in 60
// 05, index 300 in 61 2C. RunScan gives the same MAC to the simulated link and to the device's own
// reply, so that both tell the scanner the same thing.
MacBytes DeviceMac(size_t index) {
  return {0x02,
          0x5E,
          0x91,
          0xC3,
          static_cast<uint8_t>(0x60 + index / 256),
          static_cast<uint8_t>(index % 256)};
}

// The debug log with the time of every line, from which the phases are read.
class TimedLog : public DebugLog {
 public:
  explicit TimedLog(EventLoop& loop) : loop_(loop) {}
  // Stamps each line with the loop's clock, not the wall clock, so that the times agree with those
  // of TimedView and stay meaningful in virtual time.
  void Append(std::string_view line) override {
    lines.push_back({loop_.NowMs(), std::string(line)});
  }
  std::vector<std::pair<int64_t, std::string>> lines;

 private:
  EventLoop& loop_;
};

// Notes the moment at which the scanner's own status texts appear and passes everything on to the
// fake form. The three texts are matched exactly: a changed wording in the scanner leaves its mark
// at -1.
class TimedView : public testing::FakeFormView {
 public:
  explicit TimedView(EventLoop& loop) : loop_(loop) {}
  void SetPanelText(std::string_view bar, int panel, std::string_view text) override {
    if (bar == form3::kStatusBar2 && panel == 0) {
      if (text == "Ping before Scan...") ping_start = loop_.NowMs();
      if (text == "Scanning...") walk_start = loop_.NowMs();
      if (text == "Scan Complete") done = loop_.NowMs();
    }
    FakeFormView::SetPanelText(bar, panel, text);
  }
  // -1 means not seen. RunScan takes a negative done as a scan that did not complete, and so never
  // reads phases from it.
  int64_t ping_start = -1, walk_start = -1, done = -1;

 private:
  EventLoop& loop_;
};

// Wraps whichever ICMP port the run uses, so simulated and real links are measured in the same
// way. Only the sweep is timed; single pings pass straight through.
class TimedIcmp : public IcmpEcho {
 public:
  TimedIcmp(EventLoop& loop, IcmpEcho& inner) : loop_(loop), inner_(inner) {}
  bool Ping(uint32_t a, int size, int timeout_ms) override {
    return inner_.Ping(a, size, timeout_ms);
  }
  std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int size, int count, int gap,
                            int timeout_ms) override {
    const int64_t start = loop_.NowMs();
    auto out = inner_.PingAll(addresses, size, count, gap, timeout_ms);
    sweep_ms += loop_.NowMs() - start;
    for (bool b : out) answered += b ? 1 : 0;
    return out;
  }
  std::string Method() const override { return inner_.Method(); }
  int64_t sweep_ms = 0;
  int answered = 0;

 private:
  EventLoop& loop_;
  IcmpEcho& inner_;
};

// Keeps the neighbour batch apart from single lookups: ResolveAll adds to batch_ms, which is
// reported as arp_batch_ms, and Resolve adds to resolve_ms.
class TimedArp : public ArpResolver {
 public:
  TimedArp(EventLoop& loop, ArpResolver& inner) : loop_(loop), inner_(inner) {}
  MacBytes Resolve(uint32_t d, uint32_t s) override {
    const int64_t start = loop_.NowMs();
    auto mac = inner_.Resolve(d, s);
    resolve_ms += loop_.NowMs() - start;
    return mac;
  }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t s,
                                   int timeout_ms) override {
    const int64_t start = loop_.NowMs();
    auto out = inner_.ResolveAll(d, s, timeout_ms);
    batch_ms += loop_.NowMs() - start;
    return out;
  }
  int64_t batch_ms = 0;
  int64_t resolve_ms = 0;

 private:
  EventLoop& loop_;
  ArpResolver& inner_;
};

class NoBrowser : public UrlOpener {
 public:
  void Open(const std::string&) override {}
  void OpenPage(const std::string&) override {}
};

struct Phases {
  int64_t ping_ms = 0;
  int64_t walk_ms = 0;
  int64_t step_delay_ms = 0;
  int64_t probe_ms = 0;
  int64_t total_ms = 0;
};

// Step delays: from the end of each probe to the walk's next step. Probes: from the vendor check's
// pass to the probe's end.
Phases ReadPhases(const TimedView& view, const TimedLog& log) {
  Phases p;
  p.ping_ms = view.walk_start - view.ping_start;
  p.total_ms = view.done - view.ping_start;
  // Both marks are -1 while nothing is open, and each is reset once its interval is closed, so a
  // line that comes without its partner adds nothing.
  int64_t probe_start = -1, probe_end = -1;
  for (const auto& [at, line] : log.lines) {
    if (line == "MAC check Pass") probe_start = at;
    // A probe ends either with the line written after a reply or with the one for a silent host.
    // Without an open probe_start neither line counts.
    const bool probe_done =
        line == "Send Link_F3" || line.find(" got no reply, next host") != std::string::npos;
    if (probe_done && probe_start >= 0) {
      p.probe_ms += at - probe_start;
      probe_start = -1;
      probe_end = at;
    }
    if ((line.rfind("Scan IP:", 0) == 0 || line == "Scan Complete!!") && probe_end >= 0) {
      p.step_delay_ms += at - probe_end;
      probe_end = -1;
    }
  }
  // What is left after the ping phase and the step delays; probe time stays inside it. With
  // ping_start 0, walk_start 4000, a probe from 5000 to 5200, the next step at 5700 and done at
  // 9000, probe_ms is 200, step_delay_ms 500 and walk_ms 9000 - 4000 - 500 = 4500.
  p.walk_ms = p.total_ms - p.ping_ms - p.step_delay_ms;
  return p;
}

// Builds a whole scanner with its ports around one event loop, runs one scan and reports its
// phases. The loop is declared first and so destroyed last, because the link, the timers and the
// TCP client hold references to it.
void RunScan(benchmark::State& state, std::vector<int> device_hosts) {
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<TcpClient> tcp;
  testing::VirtualEventLoop* virtual_loop = nullptr;
  if (g_options.virtual_loop) {
    auto v = std::make_unique<testing::VirtualEventLoop>();
    virtual_loop = v.get();
    loop = std::move(v);
  } else {
    loop = MakeEventLoop();
  }

  // Made in every mode, but handed to the scanner only where no real port was made. The hosts
  // added to it below have no effect on a run with real ports.
  SimulatedLan lan(*loop, {1, 1, g_options.arp_fail_ms});
  std::unique_ptr<IcmpEcho> real_icmp;
  std::unique_ptr<ArpResolver> real_arp;
  if (g_options.real_ports) {
    real_icmp = MakeIcmpEcho(loop.get());
    real_arp = MakeArpResolver(loop.get());
  }
  TimedIcmp icmp(*loop, real_icmp ? *real_icmp : static_cast<IcmpEcho&>(lan));
  TimedArp arp(*loop, real_arp ? *real_arp : static_cast<ArpResolver&>(lan));

  std::vector<std::unique_ptr<testing::SimProcess>> sims;
  testing::FakeTcpClient* scripted = nullptr;
  // The scripted client needs the virtual loop itself, not just the EventLoop interface, hence the
  // second pointer kept beside the owner.
  if (virtual_loop) {
    auto fake = std::make_unique<testing::FakeTcpClient>(*virtual_loop);
    scripted = fake.get();
    tcp = std::move(fake);
  } else {
    tcp = MakeTcpClient(*loop);
  }
  // A device has to be known to the link and ready to answer before the scan starts. With
  // --scan-no-sims on Qt's loop nothing is started here, and the devices must already be listening
  // at these addresses.
  for (size_t i = 0; i < device_hosts.size(); ++i) {
    const std::string address = g_options.prefix + std::to_string(device_hosts[i]);
    const auto ip = ParseIpv4(address);
    if (!ip) {
      state.SkipWithError(("not an address: " + address).c_str());
      return;
    }
    lan.AddHost(*ip, DeviceMac(i));
    if (scripted) {
      testing::LinkReplyFields reply;
      reply.address = {static_cast<uint8_t>(*ip >> 24), static_cast<uint8_t>(*ip >> 16),
                       static_cast<uint8_t>(*ip >> 8), static_cast<uint8_t>(*ip)};
      reply.mac = DeviceMac(i);
      reply.location = "Bench " + std::to_string(i);
      scripted->ScriptReply(testing::LinkReplyBytes(reply), 2);
    } else if (g_options.start_sims) {
      sims.push_back(std::make_unique<testing::SimProcess>(
          address, std::vector<std::string>{"--mac", MacText(DeviceMac(i)), "--location",
                                            "Bench " + std::to_string(i)}));
      // A missing simulator would look like a silent device and give a plausible but wrong time,
      // so the run is skipped with the simulator's output instead.
      if (!sims.back()->Started()) {
        state.SkipWithError(("kvr-sim did not start: " + sims.back()->Output()).c_str());
        return;
      }
    }
  }

  SessionState session;
  session.LocalIp = g_options.local;
  session.SubnetPrefix = g_options.prefix;
  session.LocalIpValid = true;
  session.OsVersionCode = static_cast<uint8_t>(g_options.os_code);
  testing::ScriptedDialogs dialogs;
  TimedView view(*loop);
  TimedLog log(*loop);
  NoBrowser url;
  Scanner scanner(session, ScannerPorts{*loop, *tcp, dialogs, view, log, arp, icmp, url, {}});
  scanner.FormCreate();
  view.SetText(form3::kFirstHostEdit, std::to_string(g_options.first));
  view.SetText(form3::kLastHostEdit, std::to_string(g_options.last));

  Phases phases;
  for (auto _ : state) {
    scanner.SpeedButton25Click();
    // Runs the loop until the scan ends or bound_ms (ten minutes) has passed. A scan that hangs
    // therefore ends in the error below rather than blocking the program.
    loop->ProcessEventsFor(g_options.bound_ms, [&] { return !scanner.ScanRunning(); });
    if (scanner.ScanRunning() || view.done < 0) {
      state.SkipWithError("the scan did not complete");
      return;
    }
    phases = ReadPhases(view, log);
    // Manual time in seconds, taken from the loop's clock. In virtual mode the reported time is
    // thus the time the scan would take, not the processor time spent on working it out.
    state.SetIterationTime(static_cast<double>(phases.total_ms) / 1000.0);
  }
  auto ms = [](int64_t v) { return benchmark::Counter(static_cast<double>(v)); };
  state.counters["ping_ms"] = ms(phases.ping_ms);
  state.counters["icmp_ms"] = ms(icmp.sweep_ms);
  state.counters["arp_batch_ms"] = ms(arp.batch_ms);
  state.counters["walk_ms"] = ms(phases.walk_ms);
  state.counters["probe_ms"] = ms(phases.probe_ms);
  state.counters["step_delay_ms"] = ms(phases.step_delay_ms);
  state.counters["total_ms"] = ms(phases.total_ms);
  state.counters["without_steps_ms"] = ms(phases.total_ms - phases.step_delay_ms);
  state.counters["listed"] = ms(scanner.DeviceCount());
  state.counters["boxes"] = ms(static_cast<int64_t>(dialogs.shown.size()));
}

// Names carry the mode, the range and the device count, as in "scan/sim/1-254/devices:8", so that
// results of different set-ups do not get mixed up and --benchmark_filter can pick among them.
void RegisterRuns() {
  const std::string mode = g_options.virtual_loop ? "virtual"
                           : g_options.real_ports ? "real_ports"
                                                  : "sim";
  const std::string range = std::to_string(g_options.first) + "-" + std::to_string(g_options.last);
  auto add = [&](const std::string& name, std::vector<int> hosts) {
    // The host list is captured by value because the runs start after this function has returned.
    // One iteration is enforced: RunScan's marks, log and counters belong to a single scan and are
    // not reset between iterations.
    benchmark::RegisterBenchmark(name.c_str(), [hosts](benchmark::State& s) { RunScan(s, hosts); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  // Explicit hosts replace the list of device counts: one run is registered, with exactly these
  // hosts.
  if (!g_options.device_hosts.empty()) {
    add("scan/" + mode + "/" + range + "/devices:" + std::to_string(g_options.device_hosts.size()),
        g_options.device_hosts);
    return;
  }
  for (int count : g_options.device_counts) {
    add("scan/" + mode + "/" + range + "/devices:" + std::to_string(count), SpreadHosts(count));
  }
}

}  // namespace
}  // namespace kvr::bench

int main(int argc, char** argv) {
  if (!kvr::bench::ParseOptions(&argc, argv)) return 0;
#ifdef KVR_SIM_DEFAULT
  // The simulator built beside this program, unless the caller names another.
  ::setenv("KVR_SIM", KVR_SIM_DEFAULT, 0);
#endif
  // Qt's event loop needs the application object, so it is made before any run starts. Our own
  // options were already taken out of argv, which leaves the rest to Qt and Google Benchmark;
  // ReportUnrecognizedArguments then stops the program on a misspelt one.
  QCoreApplication app(argc, argv);
  kvr::bench::RegisterRuns();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
