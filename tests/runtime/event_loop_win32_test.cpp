// The Win32 event loop for real, under wine or Windows: timers on the thread's message loop,
// waits that keep dispatching, a sleep that does not, and the way messages reach windows.
#include "runtime/event_loop_win32.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/toolkit.h"

namespace kvr {
namespace {

// Window messages of these tests, to a window of their own.
constexpr UINT kPing = WM_APP + 1;

class EventLoopWin32Test : public ::testing::Test {
 protected:
  // A one-shot timer that records its name when it fires.
  std::unique_ptr<Timer> OneShot(int ms, std::string name) {
    auto timer = loop_.CreateTimer();
    Timer* raw = timer.get();
    timer->SetInterval(ms);
    timer->SetCallback([this, raw, name = std::move(name)] {
      raw->Stop();
      order_.push_back(name);
    });
    return timer;
  }

  EventLoopWin32 loop_;
  std::vector<std::string> order_;
};

TEST_F(EventLoopWin32Test, WaitEndsWhenATimerMakesItDone) {
  auto timer = OneShot(30, "tick");
  timer->Start();
  EXPECT_TRUE(timer->IsActive());
  const int64_t start = loop_.NowMs();
  loop_.ProcessEventsFor(2000, [&] { return !order_.empty(); });
  const int64_t took = loop_.NowMs() - start;
  EXPECT_EQ(order_, std::vector<std::string>{"tick"});
  EXPECT_FALSE(timer->IsActive());
  EXPECT_GE(took, 25);
  EXPECT_LT(took, 1000);
}

TEST_F(EventLoopWin32Test, WaitWithoutEventsLastsItsTime) {
  for (const int ms : {0, 40, 120}) {
    const int64_t start = loop_.NowMs();
    loop_.ProcessEventsFor(ms);
    const int64_t took = loop_.NowMs() - start;
    EXPECT_GE(took, ms - 2) << ms;
    EXPECT_LT(took, ms + 400) << ms;
  }
}

TEST_F(EventLoopWin32Test, TimersFireInTheOrderOfTheirPeriods) {
  auto slow = OneShot(150, "150");
  auto fast = OneShot(30, "30");
  auto middle = OneShot(90, "90");
  slow->Start();
  fast->Start();
  middle->Start();
  loop_.ProcessEventsFor(3000, [&] { return order_.size() == 3; });
  EXPECT_EQ(order_, (std::vector<std::string>{"30", "90", "150"}));
}

TEST_F(EventLoopWin32Test, RepeatingTimerTicksUntilStopped) {
  auto timer = loop_.CreateTimer();
  int ticks = 0;
  timer->SetInterval(20);
  EXPECT_EQ(timer->Interval(), 20);
  timer->SetCallback([&] {
    if (++ticks == 5) timer->Stop();
  });
  timer->Start();
  const int64_t start = loop_.NowMs();
  loop_.ProcessEventsFor(3000, [&] { return !timer->IsActive(); });
  EXPECT_EQ(ticks, 5);
  // Five periods of 20 ms, with the system's timer granularity on top.
  EXPECT_GE(loop_.NowMs() - start, 90);
  loop_.ProcessEventsFor(100);
  EXPECT_EQ(ticks, 5) << "no tick after Stop";
}

TEST_F(EventLoopWin32Test, TimerFiresInsideANestedWait) {
  auto inner = OneShot(40, "inner");
  auto outer = loop_.CreateTimer();
  bool outer_done = false;
  outer->SetInterval(20);
  outer->SetCallback([&] {
    outer->Stop();
    order_.push_back("outer begins");
    inner->Start();
    // A handler that blocks in its own wait, as an exchange inside a timer tick does.
    loop_.ProcessEventsFor(2000, [&] { return !inner->IsActive(); });
    order_.push_back("outer ends");
    outer_done = true;
  });
  outer->Start();
  loop_.ProcessEventsFor(3000, [&] { return outer_done; });
  EXPECT_EQ(order_, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

TEST_F(EventLoopWin32Test, SleepHandlesNothingAndAStoppedTimerDropsItsQueuedTick) {
  auto timer = OneShot(10, "tick");
  timer->Start();
  loop_.SleepMs(80);
  EXPECT_TRUE(order_.empty()) << "a sleep dispatches no timer";
  loop_.ProcessEventsFor(1000, [&] { return !order_.empty(); });
  EXPECT_EQ(order_.size(), 1u) << "the tick comes with the next wait";

  // The period has passed during a sleep, so a tick is due; Stop drops it.
  order_.clear();
  timer->Start();
  loop_.SleepMs(50);
  timer->Stop();
  loop_.ProcessEventsFor(100);
  EXPECT_TRUE(order_.empty());
}

TEST_F(EventLoopWin32Test, StartAgainBeginsThePeriodAnew) {
  auto timer = OneShot(200, "tick");
  int64_t restarted = 0;
  auto restarter = OneShot(120, "restart");
  restarter->SetCallback([&] {
    restarter->Stop();
    restarted = loop_.NowMs();
    timer->Start();
  });
  timer->Start();
  restarter->Start();
  loop_.ProcessEventsFor(3000, [&] { return !order_.empty(); });
  ASSERT_EQ(order_, std::vector<std::string>{"tick"});
  ASSERT_GT(restarted, 0);
  EXPECT_GE(loop_.NowMs() - restarted, 190);
}

TEST_F(EventLoopWin32Test, TimerMayDestroyItselfOrOutliveItsLoop) {
  std::unique_ptr<Timer> timer = loop_.CreateTimer();
  bool fired = false;
  timer->SetInterval(10);
  timer->SetCallback([&] {
    timer.reset();
    fired = true;
  });
  timer->Start();
  loop_.ProcessEventsFor(1000, [&] { return fired; });
  EXPECT_TRUE(fired);
  EXPECT_EQ(timer, nullptr);

  std::unique_ptr<Timer> orphan;
  {
    EventLoopWin32 short_lived;
    orphan = short_lived.CreateTimer();
    orphan->SetInterval(10);
    orphan->Start();
    EXPECT_TRUE(orphan->IsActive());
  }
  orphan->Start();
  EXPECT_FALSE(orphan->IsActive()) << "no loop, no timer";
  orphan->Stop();
}

TEST_F(EventLoopWin32Test, ExceptionFromATimerGoesToTheHandlerAndTheLoopGoesOn) {
  std::vector<std::string> caught;
  loop_.SetExceptionHandler([&](const std::string& message) { caught.push_back(message); });
  auto thrower = loop_.CreateTimer();
  int throws = 0;
  thrower->SetInterval(10);
  thrower->SetCallback([&] {
    if (++throws == 2) thrower->Stop();
    if (throws == 1) throw std::runtime_error("'abc' is not a valid integer value");
    throw 42;
  });
  thrower->Start();
  auto after = OneShot(80, "after");
  after->Start();
  loop_.ProcessEventsFor(2000, [&] { return !order_.empty(); });
  EXPECT_EQ(caught, (std::vector<std::string>{"'abc' is not a valid integer value", ""}));
  EXPECT_EQ(order_, std::vector<std::string>{"after"}) << "the other timers go on";
}

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPing) {
    auto* seen =
        reinterpret_cast<std::vector<std::string>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    seen->push_back("ping " + std::to_string(wparam));
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A message-only window whose pings land in `seen`.
HWND RecordingWindow(std::vector<std::string>* seen) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvrEventLoopTestWindow";
    return RegisterClassExW(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  HWND window = CreateWindowExW(0, L"KvrEventLoopTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(seen));
  return window;
}

TEST_F(EventLoopWin32Test, WaitDispatchesWindowMessagesInOrderAndSleepDoesNot) {
  HWND window = RecordingWindow(&order_);
  ASSERT_NE(window, nullptr);
  PostMessageW(window, kPing, 1, 0);
  PostMessageW(window, kPing, 2, 0);
  loop_.SleepMs(20);
  EXPECT_TRUE(order_.empty());
  // A zero wait handles what is queued and returns.
  loop_.ProcessEventsFor(0);
  EXPECT_EQ(order_, (std::vector<std::string>{"ping 1", "ping 2"}));

  // A message posted from a timer, while a wait runs, is handled inside that wait.
  auto poster = loop_.CreateTimer();
  poster->SetInterval(20);
  poster->SetCallback([&] {
    poster->Stop();
    PostMessageW(window, kPing, 3, 0);
  });
  poster->Start();
  loop_.ProcessEventsFor(2000, [&] { return order_.size() == 3; });
  EXPECT_EQ(order_.back(), "ping 3");
  DestroyWindow(window);
}

TEST_F(EventLoopWin32Test, QuitEndsTheWaitAndReachesTheProgramsLoop) {
  auto quitter = loop_.CreateTimer();
  quitter->SetInterval(20);
  quitter->SetCallback([&] {
    quitter->Stop();
    PostQuitMessage(7);
  });
  quitter->Start();
  const int64_t start = loop_.NowMs();
  loop_.ProcessEventsFor(2000);
  EXPECT_LT(loop_.NowMs() - start, 1000) << "the quit ends the wait";
  EXPECT_EQ(loop_.Run(), 7) << "and is still there for the program's loop";
}

TEST_F(EventLoopWin32Test, AWaitSleepsBetweenLooksAndResetsTheEventThatWokeIt) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  loop_.AddWakeHandle(event);
  // Looks at the condition per 300 ms wait: idle, and with the event set when the wait begins.
  // Were the event left set, the wait would spin through thousands of looks.
  for (const bool signalled : {false, true}) {
    if (signalled) SetEvent(event);
    int looks = 0;
    loop_.ProcessEventsFor(300, [&] {
      ++looks;
      return false;
    });
    EXPECT_GE(looks, 2) << signalled;
    EXPECT_LT(looks, 300 / EventLoopWin32::kSliceMs * 3) << signalled;
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << signalled;
  }
  loop_.RemoveWakeHandle(event);
  CloseHandle(event);
}

TEST(EventLoopFactoryWin32Test, MakesTheWin32Loop) {
  const auto loop = MakeEventLoop();
  EXPECT_NE(dynamic_cast<EventLoopWin32*>(loop.get()), nullptr);
  const auto client = MakeTcpClient(*loop);
  EXPECT_FALSE(client->IsConnected());
}

}  // namespace
}  // namespace kvr
