#pragma once
// The event loop and timers as the logic sees them. Everything runs on one thread: a blocking wait
// that "processes events" lets timer ticks and user input run nested inside it; a sleep does not.

#include <cstdint>
#include <functional>
#include <memory>

namespace kvr {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void SetInterval(int ms) = 0;
  virtual int Interval() const = 0;
  // Starts the timer, or restarts it so that its period begins anew.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsActive() const = 0;
  // Called on every tick while active. A one-shot behaviour is the callback stopping its timer.
  virtual void SetCallback(std::function<void()> on_tick) = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Monotonic milliseconds.
  virtual int64_t NowMs() = 0;
  // Blocks for up to `ms` while timers, sockets and user input keep being handled. Returns early
  // when `done` (if given) becomes true.
  virtual void ProcessEventsFor(int ms, const std::function<bool()>& done = {}) = 0;
  // Blocks for `ms` without handling anything.
  virtual void SleepMs(int ms) = 0;
  virtual std::unique_ptr<Timer> CreateTimer() = 0;
};

}  // namespace kvr
