#pragma once
// Neighbour (ARP) resolution on Windows.
//
// A single Resolve asks SendARP. Where SendARP is not supported (it answers ERROR_NOT_SUPPORTED
// at once), and for ResolveAll, which must not take one SendARP wait per silent host, a UDP
// datagram to the discard port makes the system resolve the address and the neighbour table
// (GetIpNetTable2) tells the outcome. An entry that has failed ends its wait at once.
//
// The system keeps a bounded neighbour cache (256 entries per interface by default), so a big
// range is triggered in batches: at most kMaxOutstanding addresses wait for an answer at a time,
// and the next ones are triggered as earlier ones resolve or fail.

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"

namespace kvr {

class ArpResolverWin : public ArpResolver {
 public:
  static constexpr int kResolveTimeoutMs = 3500;
  static constexpr int kNotFoundMemoryMs = 120000;
  static constexpr size_t kMaxOutstanding = 128;

  explicit ArpResolverWin(EventLoop* loop = nullptr);
  ~ArpResolverWin() override;
  ArpResolverWin(const ArpResolverWin&) = delete;
  ArpResolverWin& operator=(const ArpResolverWin&) = delete;

  MacBytes Resolve(uint32_t destination, uint32_t source) override;
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& destinations, uint32_t source,
                                   int timeout_ms) override;

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<uint32_t, uint32_t>;  // destination, source

  std::vector<MacBytes> Run(const std::vector<uint32_t>& destinations, uint32_t source,
                            int timeout_ms, bool handle_events);

  EventLoop* loop_;
  bool winsock_ = false;
  bool send_arp_unsupported_ = false;
  std::map<Key, Clock::time_point> not_found_;  // until when
};

}  // namespace kvr
