#include "fleet/discovery.h"

#include <algorithm>

#include "protocol/frame.h"
#include "protocol/text.h"
#include "protocol/vendor_check.h"

namespace kvr::fleet {

namespace {

// The scanner's reply wait after the first bytes.
constexpr int kProbeSettleMs = 10;

}  // namespace

std::vector<std::optional<FoundDevice>> Discovery::Probe(const std::vector<uint32_t>& hosts,
                                                         const ScanOptions& options,
                                                         std::vector<std::string>* notes,
                                                         const ScanObserver& observer) {
  std::vector<std::optional<FoundDevice>> found(hosts.size());
  std::vector<size_t> pending(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) pending[i] = i;
  const ExchangeTimeouts timeouts{options.timeout_ms, options.timeout_ms};

  for (int pass = 0; pass <= options.retries && !pending.empty(); ++pass) {
    std::vector<ExchangeRequest> requests;
    for (size_t i : pending) {
      ExchangeRequest r;
      r.address = hosts[i];
      r.port = DevicePort;
      r.data = BuildLinkProbe();
      r.complete_at = link_field::kRecordLength;
      r.settle_ms = kProbeSettleMs;
      r.max_reply = 1024;
      requests.push_back(std::move(r));
    }
    if (pass > 0 && observer.on_stage) observer.on_stage("probe again", pending.size());
    ExchangeObserver eo;
    size_t done = 0;
    const size_t total = pending.size();
    eo.on_done = [&](size_t, const ExchangeResult&) {
      if (observer.on_progress) observer.on_progress(++done, total);
    };
    const auto results = exchanger_.ExchangeMany(requests, options.concurrency, timeouts, eo);

    std::vector<size_t> again;
    for (size_t k = 0; k < pending.size(); ++k) {
      const size_t i = pending[k];
      const ExchangeResult& r = results[k];
      const std::string address = Ipv4Text(hosts[i]);
      if (!r.ok()) {
        // A refusal is an answer (nothing listens there); silence is asked again.
        if (r.status != ExchangeStatus::kRefused) again.push_back(i);
        continue;
      }
      const DeviceInfo info = ParseLinkReply(r.reply);
      if (!info.header.magic_ok) {
        if (notes) notes->push_back(address + ": answered without the frame magic; not listed");
        continue;
      }
      if (info.header.command != CMD_LINK) {
        if (notes) notes->push_back(address + ": answered another command; not listed");
        continue;
      }
      if (info.header.status != STATUS_ACK) {
        if (notes && pass == options.retries) {
          notes->push_back(address + ": refused the link probe; not listed");
        }
        again.push_back(i);
        continue;
      }
      const std::string reported = info.AddressText();
      if (reported != address) {
        if (notes) {
          notes->push_back(address + ": the device reports the address " + reported +
                           "; not listed");
        }
        continue;
      }
      found[i] = FoundDevice{hosts[i], info};
    }
    // A refusal on the last pass stays a note; on earlier passes the probe goes out again.
    pending = std::move(again);
  }
  return found;
}

std::string UncheckedText(const ScanReport& report) {
  if (report.complete()) return "";
  const size_t n = report.unchecked.size();
  return std::to_string(n) + (n == 1 ? " address" : " addresses") + " could not be checked: " +
         (report.unchecked_reason.empty() ? "unknown reason" : report.unchecked_reason);
}

ScanReport Discovery::SweepAndProbe(const std::vector<uint32_t>& hosts, const ScanOptions& options,
                                    const ScanObserver& observer) {
  ScanReport report;
  report.hosts = hosts.size();
  report.method = sweep_->Method();
  const int passes = 1 + std::max(options.retries, 0);
  std::string error;
  if (!sweep_->Start(hosts, options.source, options.timeout_ms, passes, &error)) {
    report.unchecked = hosts;
    report.unchecked_reason = error;
    return report;
  }
  if (observer.on_stage) observer.on_stage("resolve and probe", hosts.size());
  // Probes are not reported one by one here: their number grows while the sweep goes on.
  ScanObserver quiet;
  std::vector<SweepAnswer> answers;
  bool running = true;
  while (running) {
    answers.clear();
    running = sweep_->Next(50, &answers);
    std::vector<uint32_t> wave;
    for (const SweepAnswer& a : answers) {
      if (a.index >= hosts.size() || a.mac == kMacNotFound) continue;
      ++report.resolved;
      if (ClassifyMac(a.mac).outcome == MacOutcome::kPass) wave.push_back(hosts[a.index]);
    }
    if (wave.empty()) continue;
    report.candidates += wave.size();
    // The sweep goes on (on its own thread, or in the kernel) while these are probed.
    for (const auto& f : Probe(wave, options, &report.notes, quiet)) {
      if (f) report.devices.push_back(*f);
    }
    if (observer.on_progress) observer.on_progress(report.candidates, report.candidates);
  }
  report.method = sweep_->Method();
  for (size_t i : sweep_->Unchecked()) {
    if (i < hosts.size()) report.unchecked.push_back(hosts[i]);
  }
  if (!report.unchecked.empty()) report.unchecked_reason = sweep_->UncheckedReason();
  std::sort(report.devices.begin(), report.devices.end(),
            [](const FoundDevice& a, const FoundDevice& b) { return a.address < b.address; });
  return report;
}

ScanReport Discovery::Scan(const std::vector<uint32_t>& hosts, const ScanOptions& options,
                           const ScanObserver& observer) {
  if (options.link_layer && sweep_) return SweepAndProbe(hosts, options, observer);
  ScanReport report;
  report.hosts = hosts.size();
  std::vector<uint32_t> candidates;

  if (options.link_layer && echo_ && resolver_) {
    // Echo first: to send it the system resolves every address, and a sleeping radio wakes for
    // the next try. The passes share the window equally, but for a small part kept for the
    // resolution stage.
    const int passes = 1 + std::max(options.retries, 0);
    const int resolve_ms = std::clamp(options.timeout_ms / 5, 5, 100);
    const int share = std::max((options.timeout_ms - resolve_ms) / passes, 1);
    if (observer.on_stage) observer.on_stage("echo", hosts.size());
    const std::vector<bool> echoed =
        echo_->PingAll(hosts, options.packet_size, passes, share, share);
    report.echoed = static_cast<size_t>(std::count(echoed.begin(), echoed.end(), true));

    // Whatever answered the system's neighbour requests during the echo is in the neighbour
    // table by now, so one look suffices. When nothing answered the echo (a network that drops
    // it), resolution gets a window of its own.
    if (observer.on_stage) observer.on_stage("resolve", hosts.size());
    const int look_ms = report.echoed > 0 ? 1 : options.timeout_ms;
    const std::vector<MacBytes> macs = resolver_->ResolveAll(hosts, options.source, look_ms);
    for (size_t i = 0; i < hosts.size() && i < macs.size(); ++i) {
      if (macs[i] == kMacNotFound) continue;
      ++report.resolved;
      const MacVerdict v = ClassifyMac(macs[i]);
      if (v.outcome == MacOutcome::kPass) candidates.push_back(hosts[i]);
    }
  } else {
    candidates = hosts;
  }
  report.candidates = candidates.size();

  if (observer.on_stage) observer.on_stage("probe", candidates.size());
  const auto found = Probe(candidates, options, &report.notes, observer);
  for (const auto& f : found) {
    if (f) report.devices.push_back(*f);
  }
  std::sort(report.devices.begin(), report.devices.end(),
            [](const FoundDevice& a, const FoundDevice& b) { return a.address < b.address; });
  return report;
}

}  // namespace kvr::fleet
