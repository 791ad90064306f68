#pragma once
// The event loop port on the Win32 message loop of the calling thread. Timers are SetTimer timers
// of a message-only window the loop owns; a wait pumps the thread's messages (so the program's
// windows, modal or not, keep working) and sleeps in MsgWaitForMultipleObjectsEx between them.
// Every call must come from the thread that created the loop.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/event_loop.h"

namespace kvr {

struct EventLoopWin32State;

class EventLoopWin32 : public EventLoop {
 public:
  // Longest stretch a wait sleeps before looking at its condition again, when no message and no
  // wake handle ends the sleep sooner.
  static constexpr int kSliceMs = 10;

  EventLoopWin32();
  ~EventLoopWin32() override;
  EventLoopWin32(const EventLoopWin32&) = delete;
  EventLoopWin32& operator=(const EventLoopWin32&) = delete;

  int64_t NowMs() override;
  // Re-entrant: a handler that runs inside the wait may wait again. A WM_QUIT met inside the wait
  // ends it and is posted again for the loop that runs the program.
  void ProcessEventsFor(int ms, const std::function<bool()>& done = {}) override;
  void SleepMs(int ms) override;
  std::unique_ptr<Timer> CreateTimer() override;

  // The program's message loop: runs until WM_QUIT and answers its exit code.
  int Run();

  // Top-level windows whose keyboard messages go through IsDialogMessage first (Tab between
  // controls, Enter and Escape as a dialog box has them).
  void AddDialogWindow(HWND window);
  void RemoveDialogWindow(HWND window);

  // Manual-reset events whose signal ends a wait's sleep at once, so that its condition is looked
  // at again (a socket's WSAEventSelect event). The loop resets an event that woke it: a condition
  // is judged from the state it is about, never from the event. At most MAXIMUM_WAIT_OBJECTS - 1.
  void AddWakeHandle(HANDLE handle);
  void RemoveWakeHandle(HANDLE handle);

  // Translates and dispatches one message, through IsDialogMessage for the dialog windows.
  void Dispatch(MSG& message);

  // Receives the message of an exception that escapes a timer's callback (empty for one that is
  // no std::exception); the loop goes on. Without a handler such an exception is dropped: none
  // may cross the system's code that calls the timers.
  void SetExceptionHandler(std::function<void(const std::string&)> handler);

 private:
  std::shared_ptr<EventLoopWin32State> state_;
  std::vector<HWND> dialog_windows_;
  std::vector<HANDLE> wake_handles_;
  bool quit_seen_ = false;
  WPARAM quit_code_ = 0;
};

}  // namespace kvr
