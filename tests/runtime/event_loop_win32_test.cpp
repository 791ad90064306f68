// The Win32 event loop for real, under wine or Windows: the event loop's cases
// (event_loop_contract_test.cpp) on it, and what only it does: timers that outlive their loop,
// exceptions from a tick, and the way messages, quits and wake handles reach it.
#include "runtime/event_loop_win32.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/toolkit.h"
#include "tests/runtime/event_loop_contract.h"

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

TEST_F(EventLoopWin32Test, TimerMayOutliveItsLoop) {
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

std::unique_ptr<kvr::EventLoop> kvr::test::MakeEventLoopUnderTest() {
  return std::make_unique<EventLoopWin32>();
}
