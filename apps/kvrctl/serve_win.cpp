// kvrctl serve, the Windows part: the browser through the shell (given a launch page), and Ctrl-C,
// Ctrl-Break and the console closing taken by a console control handler that wakes the stopper
// thread.

// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "apps/kvrctl/serve.h"
#include "dashboard/security.h"
#include "runtime/platform.h"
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

// The default browser through the shell, given the launch page's path so that the token never
// stands on a command line; the address is checked first, so that only a page of ours is opened.
void OpenInBrowser(const std::string& url) {
  if (!dashboard::IsOpenableUrl(url)) return;
  static std::unique_ptr<LaunchPage> launch;  // kept until the program ends
  launch = MakeLaunchPage(url);
  if (launch == nullptr) {
    std::cerr << "kvrctl: cannot write the page that opens the dashboard; open the address "
                 "above in a browser\n";
    return;
  }
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", Utf8ToWide(launch->Path()).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    std::cerr << "kvrctl: cannot open a browser; open the address above in one\n";
  }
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
