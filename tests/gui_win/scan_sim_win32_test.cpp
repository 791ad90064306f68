// The Win32 program against simulated devices (the Linux kvr-sim on 127.0.7.11 and .12, started
// by with_sims.sh): the scan button lists both in the grid, a double-click on a device's "Setup"
// cell opens the setup page with its identity and settings, and a location written there lands in
// the device's flash. Real Winsock on the Win32 loop; loopback has no ICMP or neighbour table for
// wine to ask, so those two answer as the devices would on a LAN.

#include "shell_win/win_window.h"
// After windows.h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery/scanner.h"
#include "protocol/text.h"
#include "runtime/toolkit.h"
#include "shell_win/application_win32.h"
#include "tests/support/scripted_dialogs.h"

namespace kvr {
namespace {

constexpr int kScanBoundMs = 30000;
constexpr int kPageBoundMs = 20000;

class LoopbackAdapter : public AdapterSource {
 public:
  std::optional<std::vector<RawAdapter>> Enumerate(std::string*) override {
    RawAdapter a;
    a.name = "{7F000001-0000-4000-8000-0000000000FA}";
    a.address = "127.0.7.250";
    a.prefix_length = 24;
    a.description = "Loopback lab";
    a.friendly_name = "Lab";
    a.hardware_address = {0x02, 0x00, 0x00, 0x00, 0x07, 0xFA};
    a.if_type = kIfTypeEthernet;
    a.oper_status = kOperStatusUp;
    return std::vector<RawAdapter>{a};
  }
};

class Win7 : public OsFactsSource {
 public:
  OsFacts Read() override { return {6, 1, 9}; }
};

// The simulated devices answer pings and have their MACs in the neighbour table.
std::map<uint32_t, MacBytes> Devices() {
  return {{*ParseIpv4("127.0.7.11"), MacBytes{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x11}},
          {*ParseIpv4("127.0.7.12"), MacBytes{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x12}}};
}

class DeviceIcmp : public IcmpEcho {
 public:
  bool Ping(uint32_t a, int, int) override { return Devices().count(a) > 0; }
  std::vector<bool> PingAll(const std::vector<uint32_t>& all, int, int, int, int) override {
    std::vector<bool> out;
    for (uint32_t a : all) out.push_back(Devices().count(a) > 0);
    return out;
  }
  std::string Method() const override { return "lab"; }
};

class DeviceArp : public ArpResolver {
 public:
  MacBytes Resolve(uint32_t a, uint32_t) override {
    const auto d = Devices();
    const auto it = d.find(a);
    return it == d.end() ? kMacNotFound : it->second;
  }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& all, uint32_t src, int) override {
    std::vector<MacBytes> out;
    for (uint32_t a : all) out.push_back(Resolve(a, src));
    return out;
  }
};

class NoBrowser : public UrlOpener {
 public:
  void Open(const std::string&) override {}
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Clicks a button as the mouse does: the window gets BN_CLICKED from the control.
void Click(HWND button) {
  SendMessageW(button, BM_CLICK, 0, 0);
}

// Double-clicks a grid cell with the mouse messages the list view itself turns into NM_DBLCLK.
void DoubleClickCell(HWND grid, int item, int sub_item) {
  RECT r{};
  r.top = sub_item;
  r.left = LVIR_BOUNDS;
  SendMessageW(grid, LVM_GETSUBITEMRECT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&r));
  const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(grid, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(grid, WM_LBUTTONUP, 0, at);
  SendMessageW(grid, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
  SendMessageW(grid, WM_LBUTTONUP, 0, at);
}

struct PageVisit {
  ApplicationWin32* app = nullptr;
  std::string flash;
  bool ran = false;
  std::map<std::string, std::string> seen;
  std::string location_file;
};
PageVisit* visit = nullptr;

// Runs inside the setup page's modal loop, once the page has shown the device.
void CALLBACK OnPageShown(HWND, UINT, UINT_PTR id, DWORD) {
  WinWindow& page = visit->app->SetupWindow();
  // Not yet read: the location line is the last of the identity the page shows.
  if (page.Text("Label5").rfind("Locate: ", 0) != 0 && visit->app->SetupPageOpen()) return;
  KillTimer(nullptr, id);
  visit->ran = true;
  for (const char* name : {"Label4", "Label5", "Label15", "Edit1", "Edit3", "Edit5", "Edit7"}) {
    visit->seen[name] = page.Text(name);
  }
  visit->seen["StatusBar1.0"] = page.PanelText("StatusBar1", 0);
  visit->seen["StatusBar1.1"] = page.PanelText("StatusBar1", 1);
  visit->seen["StatusBar2.1"] = page.PanelText("StatusBar2", 1);
  // Writes a new location through the page's own editor and button.
  SetWindowTextW(page.Find("Edit5"), L"Bench 7");
  Click(page.Find("Image9"));
  visit->location_file = ReadFile(visit->flash + "\\local\\locate.cfg");
  PostMessageW(page.Handle(), WM_CLOSE, 0, 0);
}

TEST(Win32ProgramWithSimulator, ScansOpensTheSetupPageAndWritesToFlash) {
  const char* flash = std::getenv("KVR_WIN_SIM_FLASH");
  if (flash == nullptr || *flash == '\0') GTEST_SKIP() << "run through with_sims.sh";

  Platform p;
  p.loop = MakeEventLoop();
  EventLoop& loop = *p.loop;
  p.scanner_tcp = MakeTcpClient(loop);
  p.setup_tcp = MakeTcpClient(loop);
  p.icmp = std::make_unique<DeviceIcmp>();
  p.arp = std::make_unique<DeviceArp>();
  p.adapters = std::make_unique<LoopbackAdapter>();
  p.os = std::make_unique<Win7>();
  p.url = std::make_unique<NoBrowser>();
  auto scanner_dialogs = std::make_unique<testing::ScriptedDialogs>();
  auto setup_dialogs = std::make_unique<testing::ScriptedDialogs>();
  setup_dialogs->default_answer = Answer::kYes;  // confirms the write
  testing::ScriptedDialogs* page_boxes = setup_dialogs.get();
  p.scanner_dialogs = std::move(scanner_dialogs);
  p.setup_dialogs = std::move(setup_dialogs);

  ApplicationWin32 app(std::move(p));
  app.Show();
  WinWindow& w = app.ScannerWindow();
  SetWindowTextW(w.Find("Edit1"), L"10");
  SetWindowTextW(w.Find("Edit2"), L"13");
  Click(w.Find("SpeedButton25"));
  loop.ProcessEventsFor(kScanBoundMs, [&] { return !app.ScannerLogic().ScanRunning(); });
  ASSERT_FALSE(app.ScannerLogic().ScanRunning());

  struct {
    int row;
    const char* address;
  } const rows[] = {{1, "127.0.7.11"}, {2, "127.0.7.12"}};
  for (const auto& r : rows) {
    EXPECT_EQ(w.Cell("StringGrid1", 0, r.row), r.address);
    EXPECT_EQ(w.Cell("StringGrid1", 3, r.row), "Setup");
    EXPECT_FALSE(w.Cell("StringGrid1", 1, r.row).empty());
  }
  EXPECT_EQ(w.Cell("StringGrid1", 2, 1), "Pump room           ");  // as the device pads it
  EXPECT_EQ(w.Cell("StringGrid1", 0, 3), "");
  // The list view shows what the grid holds.
  wchar_t shown[32] = {};
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = shown;
  item.cchTextMax = 32;
  SendMessageW(w.Find("StringGrid1"), LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&item));
  EXPECT_EQ(std::wstring(shown), L"127.0.7.12");

  PageVisit v;
  v.app = &app;
  v.flash = flash;
  visit = &v;
  ASSERT_NE(SetTimer(nullptr, 0, 100, &OnPageShown), 0u);
  // A watchdog: the page closes after a bound whatever happens inside it.
  const UINT_PTR watchdog = SetTimer(nullptr, 0, kPageBoundMs, [](HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    PostMessageW(visit->app->SetupWindow().Handle(), WM_CLOSE, 0, 0);
  });
  DoubleClickCell(w.Find("StringGrid1"), 0, 3);
  KillTimer(nullptr, watchdog);
  visit = nullptr;

  ASSERT_TRUE(v.ran) << "the setup page did not open for the device";
  EXPECT_EQ(app.Session().SelectedDeviceIp, "127.0.7.11");
  EXPECT_EQ(w.CurrentRow("StringGrid1"), 1);
  EXPECT_EQ(w.CurrentCol("StringGrid1"), 3);
  EXPECT_EQ(v.seen["Label4"], "Zento kVR-M440");
  EXPECT_EQ(v.seen["Label5"], "Locate: Pump room");
  EXPECT_EQ(v.seen["Label15"], "RSSI: -71dBm");
  EXPECT_EQ(v.seen["StatusBar1.0"], "Dev MAC: 02:5E:91:C3:6A:11");
  EXPECT_EQ(v.seen["StatusBar1.1"], "IP: 127.0.7.11");
  EXPECT_EQ(v.seen["StatusBar2.1"], "FW: V0A.0F");
  EXPECT_EQ(v.seen["Edit1"], "PlantAP");
  EXPECT_EQ(v.seen["Edit3"], "Office");
  EXPECT_EQ(v.seen["Edit5"], "Pump room");
  EXPECT_EQ(v.seen["Edit7"], "1502");
  EXPECT_EQ(v.location_file, "Bench 7");
  // Confirmed in a box, and told done in another.
  ASSERT_EQ(page_boxes->shown.size(), 2u);
  EXPECT_EQ(page_boxes->shown[0].buttons, Buttons::kYesNo);
  EXPECT_NE(page_boxes->shown[0].text.find("Bench 7"), std::string::npos);
  EXPECT_EQ(page_boxes->shown[1].title, "Information");
  EXPECT_FALSE(app.SetupPageOpen());
}

}  // namespace
}  // namespace kvr
