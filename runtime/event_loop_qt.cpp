#include "runtime/event_loop_qt.h"
#include "runtime/toolkit.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

namespace kvr {

namespace {

// Longest stretch the loop sleeps in one go before looking at `done` again. The condition may
// depend on state that no Qt event announces (a poll on a raw socket), so it is re-checked often.
constexpr qint64 kSliceMs = 10;

class TimerQt : public Timer {
 public:
  TimerQt() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      // A copy, so that a callback which replaces itself does not destroy the running function.
      auto callback = callback_;
      if (callback) callback();
    });
  }
  void SetInterval(int ms) override { timer_.setInterval(std::max(ms, 0)); }
  int Interval() const override { return timer_.interval(); }
  void Start() override { timer_.start(); }
  void Stop() override { timer_.stop(); }
  bool IsActive() const override { return timer_.isActive(); }
  void SetCallback(std::function<void()> on_tick) override { callback_ = std::move(on_tick); }

 private:
  QTimer timer_;
  std::function<void()> callback_;
};

}  // namespace

EventLoopQt::EventLoopQt() {
  clock_.start();
}

int64_t EventLoopQt::NowMs() {
  return clock_.elapsed();
}

void EventLoopQt::ProcessEventsFor(int ms, const std::function<bool()>& done) {
  if (ms <= 0) {
    if (!(done && done())) QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
  while (!(done && done())) {
    const qint64 left = deadline.remainingTime();
    if (left <= 0) break;
    // The wake-up timer bounds the blocking wait; it lives only for this round so that nested
    // calls each have their own.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(static_cast<int>(std::min(left, kSliceMs)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

void EventLoopQt::SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::unique_ptr<Timer> EventLoopQt::CreateTimer() {
  return std::make_unique<TimerQt>();
}

std::unique_ptr<EventLoop> MakeEventLoop() {
  return std::make_unique<EventLoopQt>();
}

}  // namespace kvr
