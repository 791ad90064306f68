// The Qt desktop program's scan, timed: the real application with the system's ICMP, neighbour
// table and adapters (as kvr-ip-scanner has them) on the offscreen platform, its scan button
// clicked for a range, and the time from the click to the walk's first host printed with each
// phase's share. Run inside a lab's PC namespace (bench/desktop_scan/run.sh does).

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "bench/desktop_scan/scan_timing.h"
#include "desktop/app_platform.h"
#include "discovery/scanner.h"
#include "runtime/form3_controls.h"
#include "shell/application.h"
#include "shell/form3.h"
#include "shell/log_mirror.h"
#include "shell/shell_init.h"
#include "tests/support/scripted_dialogs.h"

int main(int argc, char** argv) {
  using namespace kvr;
  using namespace kvr::bench;
  const TimerOptions options = ParseTimerOptions(argc, argv);
  if (!options.ok) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  ShellApplication qapp(qt_argc, argv);
  InitShell();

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

  Application app(std::move(p), &mirror);
  app.Show();
  if (app.Session().LocalIp != options.local) {
    std::fprintf(stderr, "desktop_scan: no adapter with %s (the app has \"%s\")\n",
                 options.local.c_str(), app.Session().LocalIp.c_str());
    return 1;
  }
  QWidget& w = app.ScannerWindow();
  EventLoop& loop = *app.Parts().loop;
  loop.ProcessEventsFor(200);  // the window shown and settled, as before a user's click
  auto* first = w.findChild<QLineEdit*>(form3::kFirstHostEdit);
  auto* last = w.findChild<QLineEdit*>(form3::kLastHostEdit);
  auto* scan = w.findChild<QToolButton*>(form3::kScanButton);
  auto* count = w.findChild<QLabel*>(form3::kDeviceCountLabel);
  if (first == nullptr || last == nullptr || scan == nullptr || count == nullptr) {
    std::fprintf(stderr, "desktop_scan: the scanner window lacks its range or scan controls\n");
    return 1;
  }
  first->setText(QString::number(options.first));
  last->setText(QString::number(options.last));

  times.click = Clock::now();
  scan->click();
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
  const std::string text = count->text().toStdString();
  const int listed = text.rfind("Get Device : ", 0) == 0 ? std::atoi(text.c_str() + 13) : -1;
  PrintTimes("qt", times, listed, icmp.Method());
  return 0;
}
