#pragma once
// Neighbour (ARP) resolution through the kernel's neighbour table, as an ordinary user: a UDP
// datagram to the discard port makes the kernel resolve the address; the table, read over
// rtnetlink, then tells the outcome. An address that does not answer stays INCOMPLETE until the
// kernel gives up (FAILED, about 3 s with the default settings).

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"

namespace kvr {

class ArpResolverLinux : public ArpResolver {
 public:
  // Longest wait of a single Resolve: the kernel's own give-up time and some slack.
  static constexpr int kResolveTimeoutMs = 3500;
  // How long answers found by ResolveAll serve later Resolve calls.
  static constexpr int kCacheMs = 10000;

  // `loop` (may be null) keeps running while ResolveAll waits. Resolve never handles events.
  explicit ArpResolverLinux(EventLoop* loop = nullptr);
  ~ArpResolverLinux() override;
  ArpResolverLinux(const ArpResolverLinux&) = delete;
  ArpResolverLinux& operator=(const ArpResolverLinux&) = delete;

  MacBytes Resolve(uint32_t destination, uint32_t source) override;
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& destinations, uint32_t source,
                                   int timeout_ms) override;

 private:
  struct Netlink;
  using CacheKey = std::pair<uint32_t, uint32_t>;  // destination, source
  struct CacheEntry {
    MacBytes mac;
    std::chrono::steady_clock::time_point expires;
  };

  std::vector<MacBytes> Run(const std::vector<uint32_t>& destinations, uint32_t source,
                            int timeout_ms, bool handle_events);

  EventLoop* loop_;
  std::unique_ptr<Netlink> netlink_;
  std::map<CacheKey, CacheEntry> cache_;
};

}  // namespace kvr
