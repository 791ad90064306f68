#pragma once
// ICMP echo and neighbour (ARP) resolution.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kvr {

using MacBytes = std::array<uint8_t, 6>;
inline constexpr MacBytes kMacNotFound{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;
  // One echo request of `packet_size` data bytes to `address` (host order); answers whether a
  // reply came within `timeout_ms`. Keeps the event loop running while it waits.
  virtual bool Ping(uint32_t address, int packet_size, int timeout_ms) = 0;
  // Pings every address concurrently: each gets `count` requests `gap_ms` apart, each waiting at
  // most `timeout_ms`. Answers one flag per address (whether any reply came).
  virtual std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int packet_size,
                                    int count, int gap_ms, int timeout_ms) = 0;
  // How echoes are sent ("ICMP datagram socket", "raw ICMP socket", "UDP neighbour trigger").
  virtual std::string Method() const = 0;
};

class ArpResolver {
 public:
  virtual ~ArpResolver() = default;
  // Resolves `destination` to its MAC address, sending from `source` (0 = any interface).
  // Answers kMacNotFound when the address does not resolve. Blocks without handling events.
  virtual MacBytes Resolve(uint32_t destination, uint32_t source) = 0;
  // Resolves many addresses concurrently, each within `timeout_ms`; one answer per address, in
  // order. Later Resolve calls for these addresses answer from what this found without waiting
  // again.
  virtual std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& destinations,
                                           uint32_t source, int timeout_ms) = 0;
  // How the last ResolveAll asked its addresses, for the log ("raw ARP on eth0 through
  // kvr-arp-sweep", "the kernel's neighbour table"); empty where the resolver does not say.
  virtual std::string ResolveAllMethod() const { return {}; }
  // Whether the system's neighbour entry for `destination` is one it keeps without a recent
  // sign that the host is there (stale, delay, probe): such an entry can outlive its host. False
  // when the entry was confirmed lately, when there is none, or when the state cannot be read.
  virtual bool EntryUnconfirmed(uint32_t destination) {
    (void)destination;
    return false;
  }
};

}  // namespace kvr
