#pragma once
// ICMP echo on Windows with IcmpSendEcho2: every request is asynchronous and reports its end
// through an APC, which the sweep's waits run (alertable), so a whole range is pinged at once
// and the requests that ended are read from memory rather than asked one by one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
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

// Requests in flight at once (both echoes of a whole /24 fit); further ones wait for a free
// place. A system that refuses a request while others are in flight lowers it to what it took.
inline constexpr size_t kEchoMaxInFlight = 1024;
// How often the sweep looks at its requests.
inline constexpr int kEchoPollMs = 5;
// How long past its window a request may take to end before the sweep stops waiting for it.
inline constexpr int kEchoLateMs = 1000;

// Pings `targets` targets (indexes 0..targets-1): each gets up to `count` requests `gap_ms`
// apart until one is answered, and its passes share one window, as on Linux: a reply counts
// until the last request's `timeout_ms` is over, whichever request it answers, and each request
// waits until the window's end. The window opens at the sweep's start, or at a target's first
// request when that had to wait for a place in flight. One flag per target: whether a reply came.
std::vector<bool> RunEchoSweep(size_t targets, int count, int gap_ms, int timeout_ms,
                               const EchoSweepPorts& ports);

class IcmpEchoWin : public IcmpEcho {
 public:
  // `loop` (may be null) keeps running while a ping waits.
  explicit IcmpEchoWin(EventLoop* loop = nullptr);
  ~IcmpEchoWin() override;
  IcmpEchoWin(const IcmpEchoWin&) = delete;
  IcmpEchoWin& operator=(const IcmpEchoWin&) = delete;

  bool Ping(uint32_t address, int packet_size, int timeout_ms) override;
  std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int packet_size, int count,
                            int gap_ms, int timeout_ms) override;
  std::string Method() const override;

  // One request: its buffers stay until the system has ended it (its APC has run), which may be
  // after the sweep that sent it.
  struct Request {
    uint64_t sweep = 0;
    size_t target = 0;
    uint32_t address = 0;  // network order
    std::shared_ptr<const std::vector<unsigned char>> data;
    std::vector<unsigned char> reply;
    bool ended = false;
    bool answered = false;
  };

 private:
  // Runs the APCs of ended requests; waits up to `ms` (the loop's events handled meanwhile).
  void Wait(int ms);

  EventLoop* loop_;
  void* handle_;  // the ICMP handle, or INVALID_HANDLE_VALUE
  uint64_t sweeps_ = 0;
  std::list<Request> requests_;  // sent and not yet known to be ended
};

}  // namespace kvr
