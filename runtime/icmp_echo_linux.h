#pragma once
// ICMP echo on Linux. Three ways to send, tried in this order when the mode is automatic:
//  - an ICMP datagram socket (no privilege, if net.ipv4.ping_group_range admits the user's group);
//  - a raw ICMP socket (needs CAP_NET_RAW);
//  - a UDP datagram to the discard port, which cannot see a reply but still makes the kernel
//    resolve the neighbour, so a following ARP check finds the host.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"

namespace kvr {

class IcmpEchoLinux : public IcmpEcho {
 public:
  enum class Mode { kAuto, kDatagram, kRaw, kUdp };

  // `loop` (may be null) keeps running while a ping waits. A fixed `mode` is for tests; kAuto
  // picks the first way the system allows.
  explicit IcmpEchoLinux(EventLoop* loop = nullptr, Mode mode = Mode::kAuto);

  bool Ping(uint32_t address, int packet_size, int timeout_ms) override;
  // All addresses at once on a few non-blocking sockets and one poll loop, so a whole subnet
  // takes about (count - 1) x gap + timeout. An address that has answered gets no further
  // requests, and the sweep ends early once every address has answered.
  std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int packet_size, int count,
                            int gap_ms, int timeout_ms) override;
  std::string Method() const override;
  Mode mode() const { return mode_; }

  // The first way of sending that the system allows the calling process.
  static Mode Detect();

 private:
  EventLoop* loop_;
  Mode mode_;
};

}  // namespace kvr
