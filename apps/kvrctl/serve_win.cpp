// kvrctl serve, the Windows part: the launch page handed to the shell, and Ctrl-C,
// Ctrl-Break and the console closing taken by a console control handler that wakes the stopper
// thread.

// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <string>

#include "apps/kvrctl/serve.h"
#include "runtime/text_win.h"

namespace kvr::kvrctl {

namespace {

// The console runs its handler on a thread of its own; one server per process.
HANDLE g_stop = nullptr;     // set: stop the server
HANDLE g_stopped = nullptr;  // set: the server has stopped
HANDLE g_again = nullptr;    // set: the user asked to stop a second time
std::atomic<bool> g_by_user{false};
std::atomic<int> g_user_requests{0};
// How long the console's closing waits for the server (Windows ends the process after 5 s).
constexpr DWORD kCloseWaitMs = 4000;

BOOL WINAPI OnStopRequest(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_by_user = true;
      if (++g_user_requests >= 2) SetEvent(g_again);
      SetEvent(g_stop);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the server its moment to stop first.
      SetEvent(g_stop);
      WaitForSingleObject(g_stopped, kCloseWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// The default browser through the shell's "open" of the page's path.
bool OpenLaunchPage(const std::string& path) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", Utf8ToWide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

StopRequests::StopRequests() {
  g_by_user = false;
  g_user_requests = 0;
  g_again = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Called before kvrctl's own handler, which would end the program at once.
  SetConsoleCtrlHandler(OnStopRequest, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(OnStopRequest, FALSE);
  Stopped();
  // The handles stay: a console handler still waiting on them must not find them closed.
}

bool StopRequests::Wait() {
  WaitForSingleObject(g_stop, INFINITE);
  return g_by_user;
}

void StopRequests::WaitForSecondRequest() {
  WaitForSingleObject(g_again, INFINITE);
}

void StopRequests::Wake() {
  SetEvent(g_stop);
}

void StopRequests::Stopped() {
  SetEvent(g_stopped);
}

}  // namespace kvr::kvrctl
