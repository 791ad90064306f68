#pragma once
// The scan pipeline for many addresses at once: echo to every address, neighbour resolution of
// every address, the family's vendor check, then an identity probe (the scanner's 5-byte
// CMD_LINK) of every candidate, bounded in concurrency, each with its own deadline.
//
// Where there is no link layer (loopback) echo and resolution mean nothing: the probe is then
// sent to every address and the device's reply alone decides.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/link_reply.h"
#include "runtime/async_exchange.h"
#include "runtime/neighbour_sweep.h"
#include "runtime/network_probe.h"

namespace kvr::fleet {

struct ScanOptions {
  // How long one address is listened to in each stage: echo and neighbour resolution together,
  // then the identity probe.
  int timeout_ms = 600;
  // Further passes for addresses that stayed silent (Wi-Fi devices in power save miss requests).
  int retries = 1;
  int concurrency = 256;  // probes in flight at once
  bool link_layer = true;
  uint32_t source = 0;  // the adapter's address for neighbour resolution (0: any)
  int packet_size = 32;
};

struct FoundDevice {
  uint32_t address = 0;
  DeviceInfo info;  // from the probe's link reply
};

struct ScanReport {
  std::vector<FoundDevice> devices;  // ascending by address
  size_t hosts = 0;
  size_t echoed = 0;               // answered the echo
  size_t resolved = 0;             // resolved to a MAC address
  size_t candidates = 0;           // passed the vendor check (every address without a link layer)
  std::vector<std::string> notes;  // one line each: answers that were not listed, and why
  // How addresses were resolved ("raw ARP on eth0"); empty without a neighbour sweep.
  std::string method;
  // Addresses that could not be checked at all (a full neighbour table, a failed send), and why.
  std::vector<uint32_t> unchecked;
  std::string unchecked_reason;
  bool complete() const { return unchecked.empty(); }
};

// "12 addresses could not be checked: neighbour table full"; empty for a complete scan.
std::string UncheckedText(const ScanReport& report);

struct ScanObserver {
  // A stage starts: "echo", "resolve", "probe", with the number of addresses it covers.
  std::function<void(const std::string& stage, size_t total)> on_stage;
  // One address of the current stage has its answer (probe stage).
  std::function<void(size_t done, size_t total)> on_progress;
};

class Discovery {
 public:
  // `echo` and `resolver` may be null when the scan will never need a link layer.
  Discovery(AsyncExchanger& exchanger, IcmpEcho* echo, ArpResolver* resolver)
      : exchanger_(exchanger), echo_(echo), resolver_(resolver) {}
  // With a neighbour sweep, a link-layer scan resolves through it (a range of any size), and the
  // identity probes of what it has found run while it goes on.
  Discovery(AsyncExchanger& exchanger, NeighbourSweep* sweep)
      : exchanger_(exchanger), echo_(nullptr), resolver_(nullptr), sweep_(sweep) {}

  ScanReport Scan(const std::vector<uint32_t>& hosts, const ScanOptions& options,
                  const ScanObserver& observer = {});

  // Probes `hosts` directly (no echo, no resolution), with the options' time-outs and retries.
  std::vector<std::optional<FoundDevice>> Probe(const std::vector<uint32_t>& hosts,
                                                const ScanOptions& options,
                                                std::vector<std::string>* notes,
                                                const ScanObserver& observer = {});

 private:
  ScanReport SweepAndProbe(const std::vector<uint32_t>& hosts, const ScanOptions& options,
                           const ScanObserver& observer);

  AsyncExchanger& exchanger_;
  IcmpEcho* echo_;
  ArpResolver* resolver_;
  NeighbourSweep* sweep_ = nullptr;
};

}  // namespace kvr::fleet
