#pragma once
// ICMP echo on Windows with IcmpSendEcho2: every request is asynchronous with an event of its
// own, so a whole range is pinged at once and each request ends by its own time-out.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"

namespace kvr {

class IcmpEchoWin : public IcmpEcho {
 public:
  // Requests in flight at once; further ones wait for a free place.
  static constexpr size_t kMaxInFlight = 256;

  // `loop` (may be null) keeps running while a ping waits.
  explicit IcmpEchoWin(EventLoop* loop = nullptr);
  ~IcmpEchoWin() override;
  IcmpEchoWin(const IcmpEchoWin&) = delete;
  IcmpEchoWin& operator=(const IcmpEchoWin&) = delete;

  bool Ping(uint32_t address, int packet_size, int timeout_ms) override;
  std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int packet_size, int count,
                            int gap_ms, int timeout_ms) override;
  std::string Method() const override;

 private:
  EventLoop* loop_;
  void* handle_;  // the ICMP handle, or INVALID_HANDLE_VALUE
};

}  // namespace kvr
