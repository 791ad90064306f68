#pragma once
// A local link as the scanner's ICMP and ARP ports see it, with the latencies of a real one: hosts
// that are present answer echoes and neighbour requests at once; for an absent host the kernel's
// neighbour entry fails a fixed time after the first packet that tried to reach it (3 s with
// Linux's defaults: three solicitations a second apart), and echoes to it time out.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"

namespace kvr::bench {

class SimulatedLan : public IcmpEcho, public ArpResolver {
 public:
  struct Latency {
    int echo_reply_ms = 1;
    int arp_reply_ms = 1;
    int arp_fail_ms = 3000;
  };

  SimulatedLan(EventLoop& loop, Latency latency) : loop_(loop), latency_(latency) {}

  void AddHost(uint32_t address, const MacBytes& mac) { hosts_[address] = mac; }

  bool Ping(uint32_t address, int, int timeout_ms) override {
    Trigger(address);
    const bool present = hosts_.count(address) > 0;
    loop_.ProcessEventsFor(present ? latency_.echo_reply_ms : timeout_ms);
    return present;
  }

  std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int, int count, int gap_ms,
                            int timeout_ms) override {
    std::vector<bool> out;
    bool any_absent = false;
    for (uint32_t a : addresses) {
      Trigger(a);
      out.push_back(hosts_.count(a) > 0);
      any_absent |= !out.back();
    }
    // The last echo goes out (count - 1) gaps after the first; a silent host holds the sweep
    // until that echo's time-out.
    loop_.ProcessEventsFor(std::max(count - 1, 0) * gap_ms +
                           (any_absent ? timeout_ms : latency_.echo_reply_ms));
    return out;
  }

  std::string Method() const override { return "simulated LAN"; }

  // Blocks without handling events, as the platform's request does.
  MacBytes Resolve(uint32_t destination, uint32_t) override {
    const bool fresh = Trigger(destination);
    auto it = hosts_.find(destination);
    if (it != hosts_.end()) {
      if (fresh) loop_.SleepMs(latency_.arp_reply_ms);
      return it->second;
    }
    const int64_t left = FailsAt(destination) - loop_.NowMs();
    if (left > 0) loop_.SleepMs(static_cast<int>(left));
    return kMacNotFound;
  }

  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& destinations, uint32_t,
                                   int timeout_ms) override {
    std::vector<MacBytes> out;
    int64_t until = loop_.NowMs();
    bool any_fresh_present = false;
    for (uint32_t d : destinations) {
      const bool fresh = Trigger(d);
      auto it = hosts_.find(d);
      if (it != hosts_.end()) {
        any_fresh_present |= fresh;
        out.push_back(it->second);
      } else {
        until = std::max(until, FailsAt(d));
        out.push_back(kMacNotFound);
      }
    }
    int64_t wait = until - loop_.NowMs();
    if (any_fresh_present) wait = std::max<int64_t>(wait, latency_.arp_reply_ms);
    wait = std::min<int64_t>(wait, timeout_ms);
    if (wait > 0) loop_.ProcessEventsFor(static_cast<int>(wait));
    return out;
  }

 private:
  // Starts resolution of `address` unless something already did; answers whether it started now.
  bool Trigger(uint32_t address) {
    if (first_packet_.count(address)) return false;
    first_packet_[address] = loop_.NowMs();
    return true;
  }
  int64_t FailsAt(uint32_t address) const {
    return first_packet_.at(address) + latency_.arp_fail_ms;
  }

  EventLoop& loop_;
  Latency latency_;
  std::map<uint32_t, MacBytes> hosts_;
  std::map<uint32_t, int64_t> first_packet_;
};

}  // namespace kvr::bench
