/*
 * Drives EventLoopQt and its timers in real time. Each test builds its own loop and pumps it with
 * ProcessEventsFor, whose optional predicate ends the wait before the time limit. Callbacks report
 * through locals captured by reference, so the results can be checked once the wait returns. Lower
 * time bounds sit at or slightly under the nominal period and upper bounds far above it, which
 * tolerates timer rounding and a busy machine.
 */
#include "runtime/event_loop_qt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr {
namespace {

TEST(QtEventLoopTest, WaitEndsWhenATimerMakesItDone) {
  EventLoopQt loop;
  auto timer = loop.CreateTimer();
  bool fired = false;
  timer->SetInterval(30);
  timer->SetCallback([&] {
    fired = true;
    // The timer repeats until stopped; without this, IsActive() would still be true after the
    // wait.
    timer->Stop();
  });
  timer->Start();
  const int64_t start = loop.NowMs();
  loop.ProcessEventsFor(2000, [&] { return fired; });
  EXPECT_TRUE(fired);
  EXPECT_FALSE(timer->IsActive());
  EXPECT_GE(loop.NowMs() - start, 25);
  // Well short of the 2000 ms limit, so the predicate ended the wait, not the timeout.
  EXPECT_LT(loop.NowMs() - start, 1000);
}

TEST(QtEventLoopTest, WaitWithoutEventsLastsItsTime) {
  EventLoopQt loop;
  const int64_t start = loop.NowMs();
  loop.ProcessEventsFor(120);
  const int64_t took = loop.NowMs() - start;
  EXPECT_GE(took, 118);
  EXPECT_LT(took, 600);
}

TEST(QtEventLoopTest, TimerFiresInsideANestedWait) {
  EventLoopQt loop;
  std::vector<std::string> order;
  auto outer = loop.CreateTimer();
  auto inner = loop.CreateTimer();
  bool inner_fired = false;
  bool outer_done = false;
  outer->SetInterval(20);
  outer->SetCallback([&] {
    outer->Stop();
    order.push_back("outer begins");
    // Started only now, inner can fire only while outer's callback is still on the stack.
    inner->Start();
    // A handler that blocks in its own wait, as an exchange inside a timer tick does.
    loop.ProcessEventsFor(2000, [&] { return inner_fired; });
    order.push_back("outer ends");
    outer_done = true;
  });
  inner->SetInterval(40);
  inner->SetCallback([&] {
    inner->Stop();
    inner_fired = true;
    order.push_back("inner");
  });
  outer->Start();
  loop.ProcessEventsFor(3000, [&] { return outer_done; });
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

TEST(QtEventLoopTest, SleepHandlesNothing) {
  EventLoopQt loop;
  auto timer = loop.CreateTimer();
  bool fired = false;
  timer->SetInterval(10);
  timer->SetCallback([&] {
    fired = true;
    timer->Stop();
  });
  timer->Start();
  const int64_t start = loop.NowMs();
  // The timer is due after 10 ms, yet its callback has to wait for the next ProcessEventsFor.
  loop.SleepMs(80);
  EXPECT_GE(loop.NowMs() - start, 80);
  EXPECT_FALSE(fired);
  loop.ProcessEventsFor(1000, [&] { return fired; });
  EXPECT_TRUE(fired);
}

TEST(QtEventLoopTest, StartRestartsThePeriod) {
  EventLoopQt loop;
  auto timer = loop.CreateTimer();
  int64_t fired_at = -1;
  timer->SetInterval(150);
  EXPECT_EQ(timer->Interval(), 150);
  timer->SetCallback([&] {
    fired_at = loop.NowMs();
    timer->Stop();
  });
  timer->Start();
  loop.ProcessEventsFor(100);
  ASSERT_EQ(fired_at, -1);
  const int64_t restarted = loop.NowMs();
  timer->Start();
  loop.ProcessEventsFor(2000, [&] { return fired_at >= 0; });
  ASSERT_GE(fired_at, 0);
  // Without a restart the tick would come about 50 ms after the second Start(), as 100 of the 150
  // ms were spent.
  EXPECT_GE(fired_at - restarted, 140);
}

TEST(QtEventLoopTest, StoppedTimerStaysQuietAndCallbackMayReplaceItself) {
  EventLoopQt loop;
  auto quiet = loop.CreateTimer();
  bool quiet_fired = false;
  quiet->SetInterval(10);
  quiet->SetCallback([&] { quiet_fired = true; });
  quiet->Start();
  quiet->Stop();
  EXPECT_FALSE(quiet->IsActive());

  auto timer = loop.CreateTimer();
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
  loop.ProcessEventsFor(2000, [&] { return !timer->IsActive(); });
  EXPECT_EQ(seen, "first;second;");
  // The wait above spans two 10 ms ticks, long enough for a tick that survived Stop() to show.
  EXPECT_FALSE(quiet_fired);
}

}  // namespace
}  // namespace kvr
