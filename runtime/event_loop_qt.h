#pragma once
// The event loop port on Qt's own loop. Needs a QCoreApplication (or QApplication) on the calling
// thread; every call must come from that thread.

#include <QElapsedTimer>

#include "runtime/event_loop.h"

namespace kvr {

class EventLoopQt : public EventLoop {
 public:
  EventLoopQt();
  int64_t NowMs() override;
  // Re-entrant: a handler that runs inside the wait may wait again.
  void ProcessEventsFor(int ms, const std::function<bool()>& done = {}) override;
  void SleepMs(int ms) override;
  std::unique_ptr<Timer> CreateTimer() override;

 private:
  QElapsedTimer clock_;
};

}  // namespace kvr
