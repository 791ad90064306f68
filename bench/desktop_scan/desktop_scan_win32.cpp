// The Win32 desktop program's scan, timed: the real application with the system's ICMP,
// neighbour table and adapters (as kvr-ip-scanner.exe has them), its scan button clicked for a
// range, and the time from the click to the walk's first host printed with each phase's share.
// Run inside a lab's PC namespace under wine (bench/desktop_scan/run.sh does).

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#undef MessageBox

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "bench/desktop_scan/scan_timing.h"
#include "desktop/app_platform.h"
#include "discovery/scanner.h"
#include "runtime/form3_controls.h"
#include "runtime/text_win.h"
#include "shell/log_mirror.h"
#include "shell_win/application_win32.h"
#include "shell_win/win_window.h"
#include "tests/support/scripted_dialogs.h"

int main(int argc, char** argv) {
  using namespace kvr;
  using namespace kvr::bench;
  const TimerOptions options = ParseTimerOptions(argc, argv);
  if (!options.ok) return 2;
  WSADATA wsa{};
  WSAStartup(MAKEWORD(2, 2), &wsa);

  ScanTimes times;
  Platform p = ProductionPlatform();
  p.icmp = std::make_unique<TimedIcmp>(std::move(p.icmp), times);
  p.arp = std::make_unique<TimedArp>(std::move(p.arp), times);
  p.adapters = std::make_unique<OnlyAdapter>(std::move(p.adapters), options.local);
  p.url = std::make_unique<NoBrowser>();
  p.scanner_dialogs = std::make_unique<testing::ScriptedDialogs>();
  p.setup_dialogs = std::make_unique<testing::ScriptedDialogs>();
  IcmpEcho& icmp = *p.icmp;
  StampedLines lines;
  std::ostream log_out(&lines);
  LogMirror mirror(log_out);

  ApplicationWin32 app(std::move(p), &mirror);
  app.Show();
  if (app.Session().LocalIp != options.local) {
    std::fprintf(stderr, "desktop_scan: no adapter with %s (the app has \"%s\")\n",
                 options.local.c_str(), app.Session().LocalIp.c_str());
    return 1;
  }
  WinWindow& w = app.ScannerWindow();
  EventLoop& loop = *app.Parts().loop;
  loop.ProcessEventsFor(200);  // the window shown and settled, as before a user's click
  SetWindowTextW(w.Find(form3::kFirstHostEdit), Utf8ToWide(std::to_string(options.first)).c_str());
  SetWindowTextW(w.Find(form3::kLastHostEdit), Utf8ToWide(std::to_string(options.last)).c_str());

  times.click = Clock::now();
  SendMessageW(w.Find(form3::kScanButton), BM_CLICK, 0, 0);
  loop.ProcessEventsFor(options.bound_ms, [&] { return !app.ScannerLogic().ScanRunning(); });
  times.done = Clock::now();
  if (app.ScannerLogic().ScanRunning()) {
    std::fprintf(stderr, "desktop_scan: the scan did not end within %d ms\n", options.bound_ms);
    return 1;
  }
  if (!lines.FirstAfter(times.click, "Scan IP:", &times.walk)) {
    std::fprintf(stderr, "desktop_scan: the walk never started\n");
    return 1;
  }
  const std::string count = w.Text(form3::kDeviceCountLabel);
  const int listed = count.rfind("Get Device : ", 0) == 0 ? std::atoi(count.c_str() + 13) : -1;
  PrintTimes("win32", times, listed, icmp.Method());
  WSACleanup();
  return 0;
}
