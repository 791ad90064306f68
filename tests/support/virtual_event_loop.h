#pragma once
// An event loop on virtual time. Time moves only inside ProcessEventsFor and SleepMs, so a test
// that waits 8 seconds of timer ticks runs in microseconds. Timers fire in due order, also inside
// a nested wait, which is how a tick lands in the middle of a blocking exchange.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "runtime/event_loop.h"

namespace kvr::testing {

class VirtualEventLoop : public EventLoop {
 public:
  int64_t NowMs() override { return now_; }
  void ProcessEventsFor(int ms, const std::function<bool()>& done = {}) override;
  void SleepMs(int ms) override;
  std::unique_ptr<Timer> CreateTimer() override;

  // Runs `fn` as an event at virtual time `at_ms` (a click, a peer's bytes arriving).
  void PostAt(int64_t at_ms, std::function<void()> fn);
  void PostAfter(int64_t delay_ms, std::function<void()> fn) {
    PostAt(now_ + delay_ms, std::move(fn));
  }
  // Advances time by `ms`, handling everything due; the test's own "message loop".
  void RunFor(int ms) { ProcessEventsFor(ms); }
  // Total time spent in SleepMs (blocking pauses that handle nothing).
  int64_t slept_ms() const { return slept_; }

 private:
  friend class VirtualTimer;
  struct TimerState {
    int interval = 0;
    bool active = false;
    bool in_callback = false;
    int64_t due = 0;
    std::function<void()> callback;
  };
  // Fires the earliest event due at or before `limit`; answers false when there is none.
  bool FireNext(int64_t limit);

  int64_t now_ = 0;
  int64_t slept_ = 0;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<TimerState>> timers_;
  std::multimap<int64_t, std::function<void()>> posted_;
};

}  // namespace kvr::testing
