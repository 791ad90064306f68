#pragma once
// ICMP echo on Windows with IcmpSendEcho2: every request is asynchronous with an event of its
// own, so a whole range is pinged at once and each request ends by its own time-out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"

namespace kvr {

// One request that ended: whose it was, and whether its reply came.
struct EchoEnd {
  size_t target = 0;
  bool answered = false;
};

// What an echo sweep needs from the system; tests give it a fake and a clock of their own.
struct EchoSweepPorts {
  using Clock = std::chrono::steady_clock;
  // Starts one echo request to target `target` that ends within `timeout_ms`; false when it
  // could not be started.
  std::function<bool(size_t target, int timeout_ms)> send;
  // Waits up to `ms` (the program's events keep being handled) and appends the requests that
  // ended since the last call.
  std::function<void(int ms, std::vector<EchoEnd>* ended)> wait;
  std::function<Clock::time_point()> now;
};

// Requests in flight at once; further ones wait for a free place.
inline constexpr size_t kEchoMaxInFlight = 256;
// How often the sweep looks at its requests.
inline constexpr int kEchoPollMs = 5;
// How long past its time-out a request may take to end before the sweep stops waiting for it.
inline constexpr int kEchoLateMs = 1000;

// Pings `targets` targets (indexes 0..targets-1): each gets up to `count` requests `gap_ms`
// apart, each waiting `timeout_ms`, until one is answered. One flag per target: whether a reply
// came.
std::vector<bool> RunEchoSweep(size_t targets, int count, int gap_ms, int timeout_ms,
                               const EchoSweepPorts& ports);

class IcmpEchoWin : public IcmpEcho {
 public:
  static constexpr size_t kMaxInFlight = kEchoMaxInFlight;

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
