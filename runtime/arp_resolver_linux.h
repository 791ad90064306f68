#pragma once
// Neighbour (ARP) resolution through the kernel's neighbour table, as an ordinary user: a UDP
// datagram to the discard port makes the kernel resolve the address; the table, read over
// rtnetlink, then tells the outcome. An address that does not answer stays INCOMPLETE until the
// kernel gives up (FAILED, about 3 s with the default settings).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/neighbour_table_linux.h"
#include "runtime/network_probe.h"

namespace kvr {

class ArpResolverLinux : public ArpResolver {
 public:
  // Longest wait of a single Resolve: the kernel's own give-up time and some slack.
  static constexpr int kResolveTimeoutMs = 3500;
  // How long a "not found" from ResolveAll may still answer a Resolve (once) without waiting.
  // Found addresses need no such memory: their table entry answers at once while it is usable,
  // and a device that has gone since is then noticed rather than remembered as present.
  static constexpr int kNotFoundMemoryMs = 120000;

  // `loop` (may be null) keeps running while ResolveAll waits. Resolve never handles events.
  explicit ArpResolverLinux(EventLoop* loop = nullptr);
  ~ArpResolverLinux() override;
  ArpResolverLinux(const ArpResolverLinux&) = delete;
  ArpResolverLinux& operator=(const ArpResolverLinux&) = delete;

  MacBytes Resolve(uint32_t destination, uint32_t source) override;
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& destinations, uint32_t source,
                                   int timeout_ms) override;
  bool EntryUnconfirmed(uint32_t destination) override;
  std::string ResolveAllMethod() const override { return method_; }

 private:
  using Key = std::pair<uint32_t, uint32_t>;  // destination, source

  std::vector<MacBytes> Run(const std::vector<uint32_t>& destinations, uint32_t source,
                            int timeout_ms, bool handle_events);
  // ResolveAll through the kvr-arp-sweep helper (without the capability, where it is installed);
  // false when it was not used.
  static constexpr int kHelperPasses = 2;
  bool ResolveThroughHelper(const std::vector<uint32_t>& destinations, uint32_t source,
                            int timeout_ms, std::vector<MacBytes>* result);

  EventLoop* loop_;
  std::unique_ptr<NeighbourTableReader> netlink_;
  std::map<Key, std::chrono::steady_clock::time_point> not_found_;  // until when
  std::string method_;                                              // of the last ResolveAll
};

}  // namespace kvr
