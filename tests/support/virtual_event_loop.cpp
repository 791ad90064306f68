/*
 * Timers and posted events share one clock, and FireNext runs one of them per call, first moving
 * the clock forward to its due time. ProcessEventsFor repeats this until done() holds or nothing
 * is due by the limit. Timer handles and the loop share each TimerState, so a change counts at the
 * next pick.
 */
#include "tests/support/virtual_event_loop.h"

namespace kvr::testing {

class VirtualTimer : public Timer {
 public:
  VirtualTimer(VirtualEventLoop& loop, uint64_t id, std::shared_ptr<VirtualEventLoop::TimerState> s)
      : loop_(loop), id_(id), s_(std::move(s)) {}
  ~VirtualTimer() override { loop_.timers_.erase(id_); }
  void SetInterval(int ms) override {
    s_->interval = ms;
    if (s_->active) s_->due = loop_.now_ + ms;
  }
  int Interval() const override { return s_->interval; }
  void Start() override {
    s_->active = true;
    s_->due = loop_.now_ + s_->interval;
  }
  void Stop() override { s_->active = false; }
  bool IsActive() const override { return s_->active; }
  void SetCallback(std::function<void()> f) override { s_->callback = std::move(f); }

 private:
  VirtualEventLoop& loop_;
  uint64_t id_;
  std::shared_ptr<VirtualEventLoop::TimerState> s_;
};

std::unique_ptr<Timer> VirtualEventLoop::CreateTimer() {
  const uint64_t id = next_id_++;
  auto state = std::make_shared<TimerState>();
  timers_[id] = state;
  return std::make_unique<VirtualTimer>(*this, id, state);
}

void VirtualEventLoop::PostAt(int64_t at_ms, std::function<void()> fn) {
  posted_.emplace(at_ms, std::move(fn));
}

bool VirtualEventLoop::FireNext(int64_t limit) {
  int64_t best = limit + 1;
  std::shared_ptr<TimerState> timer;
  for (auto& [id, t] : timers_) {
    if (t->active && !t->in_callback && t->due < best) {
      best = t->due;
      timer = t;
    }
  }
  auto post = posted_.begin();
  // On a tie the posted event goes first: with both due at 50, the timer waits for the next call.
  if (post != posted_.end() && post->first <= limit && (!timer || post->first <= best)) {
    if (post->first > now_) now_ = post->first;
    auto fn = std::move(post->second);
    posted_.erase(post);
    fn();
    return true;
  }
  if (!timer) return false;
  if (best > now_) now_ = best;
  // Like a real loop, a timer that fell behind fires once and is then due an interval later.
  timer->due = now_ + (timer->interval > 0 ? timer->interval : 1);
  // Stops a nested wait inside the callback from firing this timer again.
  timer->in_callback = true;
  auto keep = timer;
  if (keep->callback) {
    // The copy stays alive if the callback replaces itself through SetCallback.
    auto cb = keep->callback;
    cb();
  }
  keep->in_callback = false;
  return true;
}

void VirtualEventLoop::ProcessEventsFor(int ms, const std::function<bool()>& done) {
  const int64_t limit = now_ + (ms > 0 ? ms : 0);
  while (!(done && done())) {
    if (!FireNext(limit)) break;
  }
  // A nested wait may already have passed the limit; the clock must not move back.
  if (!(done && done()) && now_ < limit) now_ = limit;
}

// Fires nothing: a 100 ms timer due at 100, slept past to 350, fires once in the next wait and is
// then due at 450.
void VirtualEventLoop::SleepMs(int ms) {
  if (ms > 0) {
    now_ += ms;
    slept_ += ms;
  }
}

}  // namespace kvr::testing
