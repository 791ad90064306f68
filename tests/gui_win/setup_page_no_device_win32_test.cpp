// The setup page opened for an address where no device answers (KVR_WIN_NO_DEVICE, default
// 127.0.28.99 with nothing listening; run inside a namespace with KVR_WIN_LOCAL and an address on
// a link where nobody answers ARP for an unplugged device): the page shows its addresses at once,
// as the Linux app does, and links quietly (no box), the device's labels left empty.

#include "shell_win/win_window.h"
// After windows.h.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/toolkit.h"
#include "shell/log_mirror.h"
#include "shell_win/application_win32.h"
#include "tests/support/scripted_dialogs.h"

namespace kvr {
namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

class OneAdapter : public AdapterSource {
 public:
  std::optional<std::vector<RawAdapter>> Enumerate(std::string*) override {
    RawAdapter a;
    a.name = "{7F000001-0000-4000-8000-00000000001C}";
    a.address = Env("KVR_WIN_LOCAL", "127.0.28.1");
    a.prefix_length = 24;
    a.description = "Lab";
    a.friendly_name = "Lab";
    a.hardware_address = {0x02, 0x00, 0x00, 0x00, 0x28, 0x01};
    a.if_type = kIfTypeEthernet;
    a.oper_status = kOperStatusUp;
    return std::vector<RawAdapter>{a};
  }
};

class Win7 : public OsFactsSource {
 public:
  OsFacts Read() override { return {6, 1, 9}; }
};
class NoBrowser : public UrlOpener {
 public:
  void Open(const std::string&) override {}
  void OpenPage(const std::string&) override {}
};

struct Watch {
  ApplicationWin32* app = nullptr;
  std::string local, target;
  std::chrono::steady_clock::time_point start;
  long long addresses_at_ms = -1;  // when both panels first showed the addresses
  std::vector<std::string> lines;
};
Watch* watch = nullptr;

void CALLBACK Look(HWND, UINT, UINT_PTR id, DWORD) {
  WinWindow& page = watch->app->SetupWindow();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - watch->start)
                      .count();
  std::string line = std::to_string(ms) + " ms: L4=" + page.Text("Label4") +
                     " L5=" + page.Text("Label5") + " SB1.0=" + page.PanelText("StatusBar1", 0) +
                     " SB1.1=" + page.PanelText("StatusBar1", 1) +
                     " SB2.0=" + page.PanelText("StatusBar2", 0);
  watch->lines.push_back(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (watch->addresses_at_ms < 0 && page.PanelText("StatusBar1", 1) == "IP: " + watch->target &&
      page.PanelText("StatusBar2", 0) == "Local IP: " + watch->local) {
    watch->addresses_at_ms = ms;
  }
  if (ms > 6000) {
    KillTimer(nullptr, id);
    PostMessageW(page.Handle(), WM_CLOSE, 0, 0);
  }
}

TEST(Win32SetupPageWithoutDevice, ShowsItsAddressesAtOnceAndLinksQuietly) {
  Platform p = ProductionPlatform();
  p.adapters = std::make_unique<OneAdapter>();
  p.os = std::make_unique<Win7>();
  p.url = std::make_unique<NoBrowser>();
  p.scanner_dialogs = std::make_unique<testing::ScriptedDialogs>();
  auto boxes = std::make_unique<testing::ScriptedDialogs>();
  testing::ScriptedDialogs* page_boxes = boxes.get();
  p.setup_dialogs = std::move(boxes);
  LogMirror mirror(std::cerr);
  ApplicationWin32 app(std::move(p), &mirror);
  app.Show();
  Watch w;
  w.app = &app;
  w.local = Env("KVR_WIN_LOCAL", "127.0.28.1");
  w.target = Env("KVR_WIN_NO_DEVICE", "127.0.28.99");
  w.start = std::chrono::steady_clock::now();
  watch = &w;
  SetTimer(nullptr, 0, 250, &Look);
  app.OpenSetupPage(w.target);
  watch = nullptr;
  ASSERT_GE(w.lines.size(), 20u) << "the page closed early";
  EXPECT_GE(w.addresses_at_ms, 0) << "the page never showed its addresses";
  EXPECT_LE(w.addresses_at_ms, 1000);
  EXPECT_EQ(app.SetupWindow().Text("Label4"), "");
  EXPECT_EQ(app.SetupWindow().Text("Label5"), "");
  EXPECT_TRUE(page_boxes->shown.empty()) << page_boxes->shown.front().text;
  EXPECT_FALSE(app.SetupPageOpen());
}

}  // namespace
}  // namespace kvr
