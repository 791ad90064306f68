// What every back end's event loop does through the port: timers that fire in order, repeat,
// restart, stop and replace or destroy themselves; waits that end when done or last their time
// and run timers nested inside a handler's own wait; a sleep that handles nothing.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/event_loop_contract.h"

namespace kvr::test {
namespace {

class EventLoopContract : public ::testing::Test {
 protected:
  EventLoopContract() : loop_(MakeEventLoopUnderTest()) {}

  // A one-shot timer that records its name when it fires.
  std::unique_ptr<Timer> OneShot(int ms, std::string name) {
    auto timer = loop_->CreateTimer();
    Timer* raw = timer.get();
    timer->SetInterval(ms);
    timer->SetCallback([this, raw, name = std::move(name)] {
      raw->Stop();
      order_.push_back(name);
    });
    return timer;
  }

  EventLoop& loop() { return *loop_; }

  std::unique_ptr<EventLoop> loop_;
  std::vector<std::string> order_;
};

TEST_F(EventLoopContract, WaitEndsWhenATimerMakesItDone) {
  auto timer = OneShot(30, "tick");
  timer->Start();
  EXPECT_TRUE(timer->IsActive());
  const int64_t start = loop().NowMs();
  loop().ProcessEventsFor(2000, [&] { return !order_.empty(); });
  const int64_t took = loop().NowMs() - start;
  EXPECT_EQ(order_, std::vector<std::string>{"tick"});
  EXPECT_FALSE(timer->IsActive());
  EXPECT_GE(took, 25);
  EXPECT_LT(took, 1000);
}

TEST_F(EventLoopContract, WaitWithoutEventsLastsItsTime) {
  for (const int ms : {0, 40, 120}) {
    const int64_t start = loop().NowMs();
    loop().ProcessEventsFor(ms);
    const int64_t took = loop().NowMs() - start;
    EXPECT_GE(took, ms - 2) << ms;
    EXPECT_LT(took, ms + 400) << ms;
  }
}

TEST_F(EventLoopContract, TimersFireInTheOrderOfTheirPeriods) {
  auto slow = OneShot(150, "150");
  auto fast = OneShot(30, "30");
  auto middle = OneShot(90, "90");
  slow->Start();
  fast->Start();
  middle->Start();
  loop().ProcessEventsFor(3000, [&] { return order_.size() == 3; });
  EXPECT_EQ(order_, (std::vector<std::string>{"30", "90", "150"}));
}

TEST_F(EventLoopContract, RepeatingTimerTicksUntilStopped) {
  auto timer = loop().CreateTimer();
  int ticks = 0;
  timer->SetInterval(20);
  EXPECT_EQ(timer->Interval(), 20);
  timer->SetCallback([&] {
    if (++ticks == 5) timer->Stop();
  });
  timer->Start();
  const int64_t start = loop().NowMs();
  loop().ProcessEventsFor(3000, [&] { return !timer->IsActive(); });
  EXPECT_EQ(ticks, 5);
  // Five periods of 20 ms, with the system's timer granularity on top.
  EXPECT_GE(loop().NowMs() - start, 90);
  loop().ProcessEventsFor(100);
  EXPECT_EQ(ticks, 5) << "no tick after Stop";
}

TEST_F(EventLoopContract, TimerFiresInsideANestedWait) {
  auto inner = OneShot(40, "inner");
  auto outer = loop().CreateTimer();
  bool outer_done = false;
  outer->SetInterval(20);
  outer->SetCallback([&] {
    outer->Stop();
    order_.push_back("outer begins");
    inner->Start();
    // A handler that blocks in its own wait, as an exchange inside a timer tick does.
    loop().ProcessEventsFor(2000, [&] { return !inner->IsActive(); });
    order_.push_back("outer ends");
    outer_done = true;
  });
  outer->Start();
  loop().ProcessEventsFor(3000, [&] { return outer_done; });
  EXPECT_EQ(order_, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

TEST_F(EventLoopContract, SleepHandlesNothingAndAStoppedTimerDropsItsQueuedTick) {
  auto timer = OneShot(10, "tick");
  timer->Start();
  const int64_t start = loop().NowMs();
  loop().SleepMs(80);
  EXPECT_GE(loop().NowMs() - start, 80);
  EXPECT_TRUE(order_.empty()) << "a sleep dispatches no timer";
  loop().ProcessEventsFor(1000, [&] { return !order_.empty(); });
  EXPECT_EQ(order_.size(), 1u) << "the tick comes with the next wait";

  // The period has passed during a sleep, so a tick is due; Stop drops it.
  order_.clear();
  timer->Start();
  loop().SleepMs(50);
  timer->Stop();
  loop().ProcessEventsFor(100);
  EXPECT_TRUE(order_.empty());
}

TEST_F(EventLoopContract, StartAgainBeginsThePeriodAnew) {
  auto timer = OneShot(200, "tick");
  int64_t restarted = -1;
  auto restarter = OneShot(120, "restart");
  restarter->SetCallback([&] {
    restarter->Stop();
    restarted = loop().NowMs();
    timer->Start();
  });
  timer->Start();
  restarter->Start();
  loop().ProcessEventsFor(3000, [&] { return !order_.empty(); });
  ASSERT_EQ(order_, std::vector<std::string>{"tick"});
  ASSERT_GE(restarted, 0);
  EXPECT_GE(loop().NowMs() - restarted, 190);
}

TEST_F(EventLoopContract, StoppedTimerStaysQuietAndCallbackMayReplaceItself) {
  auto quiet = OneShot(10, "quiet");
  quiet->Start();
  quiet->Stop();
  EXPECT_FALSE(quiet->IsActive());

  auto timer = loop().CreateTimer();
  std::string seen;
  timer->SetInterval(10);
  timer->SetCallback([&] {
    seen += "first;";
    // Replacing the running callback must not pull it from under its own feet.
    timer->SetCallback([&] {
      seen += "second;";
      timer->Stop();
    });
  });
  timer->Start();
  loop().ProcessEventsFor(2000, [&] { return !timer->IsActive(); });
  EXPECT_EQ(seen, "first;second;");
  EXPECT_TRUE(order_.empty());
}

TEST_F(EventLoopContract, TimerMayDestroyItselfInItsTick) {
  std::unique_ptr<Timer> timer = loop().CreateTimer();
  bool fired = false;
  timer->SetInterval(10);
  timer->SetCallback([&] {
    timer.reset();
    fired = true;
  });
  timer->Start();
  loop().ProcessEventsFor(1000, [&] { return fired; });
  EXPECT_TRUE(fired);
  EXPECT_EQ(timer, nullptr);
  loop().ProcessEventsFor(50);  // nothing of it is left to fire
}

}  // namespace
}  // namespace kvr::test
