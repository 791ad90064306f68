// The Win32 program against simulated devices (the Linux kvr-sim on 127.0.7.11 and .12, started
// by with_sims.sh): the scan button lists both in the grid, a double-click on a device's "Setup"
// cell opens the setup page with its identity and settings, and a location written there lands in
// the device's flash. Then the list's tools on the same devices: header sorting, the row and list
// menus (copy, export, link to an address), hints, the keyboard, and the range kept in the
// registry. Real Winsock on the Win32 loop; loopback has no ICMP or neighbour table for wine to
// ask, so those two answer as the devices would on a LAN.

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

#include "discovery/device_list.h"
#include "discovery/scanner.h"
#include "protocol/text.h"
#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "runtime/text_win.h"
#include "runtime/toolkit.h"
#include "shell_win/application_win32.h"
#include "shell_win/clipboard_win32.h"
#include "shell_win/settings_store_win32.h"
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
  void OpenPage(const std::string&) override {}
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
  if (page.Text(form1::kLocationLabel).rfind("Locate: ", 0) != 0 && visit->app->SetupPageOpen())
    return;
  KillTimer(nullptr, id);
  visit->ran = true;
  for (const char* name :
       {form1::kDeviceLabel, form1::kLocationLabel, form1::kRssiLabel, form1::kApSsidEdit,
        form1::kStationSsidEdit, form1::kLocationEdit, form1::kModbusPortEdit}) {
    visit->seen[name] = page.Text(name);
  }
  visit->seen["StatusBar1.0"] = page.PanelText(form1::kStatusBar1, 0);
  visit->seen["StatusBar1.1"] = page.PanelText(form1::kStatusBar1, 1);
  visit->seen["StatusBar2.1"] = page.PanelText(form1::kStatusBar2, 1);
  // Writes a new location through the page's own editor and button.
  SetWindowTextW(page.Find(form1::kLocationEdit), L"Bench 7");
  Click(page.Find(form1::kLocationApplyImage));
  visit->location_file = ReadFile(visit->flash + "\\local\\locate.cfg");
  PostMessageW(page.Handle(), WM_CLOSE, 0, 0);
}

// Real Winsock on the Win32 loop, the lab's ICMP and neighbours, no browser.
Platform SimPlatform() {
  Platform p;
  p.loop = MakeEventLoop();
  p.scanner_tcp = MakeTcpClient(*p.loop);
  p.setup_tcp = MakeTcpClient(*p.loop);
  p.icmp = std::make_unique<DeviceIcmp>();
  p.arp = std::make_unique<DeviceArp>();
  p.adapters = std::make_unique<LoopbackAdapter>();
  p.os = std::make_unique<Win7>();
  p.url = std::make_unique<NoBrowser>();
  return p;
}

TEST(Win32ProgramWithSimulator, ScansOpensTheSetupPageAndWritesToFlash) {
  const char* flash = std::getenv("KVR_WIN_SIM_FLASH");
  if (flash == nullptr || *flash == '\0') GTEST_SKIP() << "run through with_sims.sh";

  Platform p = SimPlatform();
  EventLoop& loop = *p.loop;
  auto scanner_dialogs = std::make_unique<testing::ScriptedDialogs>();
  auto setup_dialogs = std::make_unique<testing::ScriptedDialogs>();
  setup_dialogs->default_answer = Answer::kYes;  // confirms the write
  testing::ScriptedDialogs* page_boxes = setup_dialogs.get();
  p.scanner_dialogs = std::move(scanner_dialogs);
  p.setup_dialogs = std::move(setup_dialogs);

  ApplicationWin32 app(std::move(p));
  app.Show();
  WinWindow& w = app.ScannerWindow();
  SetWindowTextW(w.Find(form3::kFirstHostEdit), L"10");
  SetWindowTextW(w.Find(form3::kLastHostEdit), L"13");
  Click(w.Find(form3::kScanButton));
  loop.ProcessEventsFor(kScanBoundMs, [&] { return !app.ScannerLogic().ScanRunning(); });
  ASSERT_FALSE(app.ScannerLogic().ScanRunning());

  struct {
    int row;
    const char* address;
  } const rows[] = {{1, "127.0.7.11"}, {2, "127.0.7.12"}};
  for (const auto& r : rows) {
    EXPECT_EQ(w.Cell(form3::kDeviceGrid, 0, r.row), r.address);
    EXPECT_EQ(w.Cell(form3::kDeviceGrid, 3, r.row), "Setup");
    EXPECT_FALSE(w.Cell(form3::kDeviceGrid, 1, r.row).empty());
  }
  EXPECT_EQ(w.Cell(form3::kDeviceGrid, 2, 1), "Pump room           ");  // as the device pads it
  EXPECT_EQ(w.Cell(form3::kDeviceGrid, 0, 3), "");
  // The list view shows what the grid holds.
  wchar_t shown[32] = {};
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = shown;
  item.cchTextMax = 32;
  SendMessageW(w.Find(form3::kDeviceGrid), LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&item));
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
  DoubleClickCell(w.Find(form3::kDeviceGrid), 0, 3);
  KillTimer(nullptr, watchdog);
  visit = nullptr;

  ASSERT_TRUE(v.ran) << "the setup page did not open for the device";
  EXPECT_EQ(app.Session().SelectedDeviceIp, "127.0.7.11");
  EXPECT_EQ(w.CurrentRow(form3::kDeviceGrid), 1);
  EXPECT_EQ(w.CurrentCol(form3::kDeviceGrid), 3);
  EXPECT_EQ(v.seen[form1::kDeviceLabel], "Zento kVR-M440");
  EXPECT_EQ(v.seen[form1::kLocationLabel], "Locate: Pump room");
  EXPECT_EQ(v.seen[form1::kRssiLabel], "RSSI: -71dBm");
  EXPECT_EQ(v.seen["StatusBar1.0"], "Dev MAC: 02:5E:91:C3:6A:11");
  EXPECT_EQ(v.seen["StatusBar1.1"], "IP: 127.0.7.11");
  EXPECT_EQ(v.seen["StatusBar2.1"], "FW: V0A.0F");
  EXPECT_EQ(v.seen[form1::kApSsidEdit], "PlantAP");
  EXPECT_EQ(v.seen[form1::kStationSsidEdit], "Office");
  EXPECT_EQ(v.seen[form1::kLocationEdit], "Pump room");
  EXPECT_EQ(v.seen[form1::kModbusPortEdit], "1502");
  EXPECT_EQ(v.location_file, "Bench 7");
  // Confirmed in a box, and told done in another.
  ASSERT_EQ(page_boxes->shown.size(), 2u);
  EXPECT_EQ(page_boxes->shown[0].buttons, Buttons::kYesNo);
  EXPECT_NE(page_boxes->shown[0].text.find("Bench 7"), std::string::npos);
  EXPECT_EQ(page_boxes->shown[1].title, "Information");
  EXPECT_FALSE(app.SetupPageOpen());
}

// Scans hosts first..last with the scan button and waits for the scan to end.
void Scan(ApplicationWin32& app, const wchar_t* first, const wchar_t* last) {
  WinWindow& w = app.ScannerWindow();
  SetWindowTextW(w.Find(form3::kFirstHostEdit), first);
  SetWindowTextW(w.Find(form3::kLastHostEdit), last);
  Click(w.Find(form3::kScanButton));
  app.Parts().loop->ProcessEventsFor(kScanBoundMs,
                                     [&] { return !app.ScannerLogic().ScanRunning(); });
  ASSERT_FALSE(app.ScannerLogic().ScanRunning());
}

// The centre of a grid cell in the list view's client pixels (row 1 is the first item).
POINT CellCentre(HWND grid, int col, int row) {
  RECT r{};
  r.top = col;
  r.left = LVIR_BOUNDS;
  SendMessageW(grid, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row - 1),
               reinterpret_cast<LPARAM>(&r));
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Clicks a column header with the mouse messages the header control turns into a column click.
void ClickHeader(HWND grid, int col) {
  HWND header = ListView_GetHeader(grid);
  RECT r{};
  Header_GetItemRect(header, col, &r);
  const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(header, WM_LBUTTONUP, 0, at);
}

// Double-clicks a column header with the mouse messages a double-click brings.
void DoubleClickHeader(HWND grid, int col) {
  HWND header = ListView_GetHeader(grid);
  RECT r{};
  Header_GetItemRect(header, col, &r);
  const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(header, WM_LBUTTONUP, 0, at);
  SendMessageW(header, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
  SendMessageW(header, WM_LBUTTONUP, 0, at);
}

std::vector<std::string> AddressColumn(ApplicationWin32& app) {
  std::vector<std::string> out;
  for (uint32_t r = 1; r <= app.ScannerLogic().DeviceCount(); ++r) {
    out.push_back(app.ScannerWindow().Cell(form3::kDeviceGrid, 0, static_cast<int>(r)));
  }
  return out;
}

std::string ClipboardText() {
  return ClipboardTextWin32().value_or("(no text)");
}

class Win32ScannerTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* flash = std::getenv("KVR_WIN_SIM_FLASH");
    if (flash == nullptr || *flash == '\0') GTEST_SKIP() << "run through with_sims.sh";
  }
  std::unique_ptr<ApplicationWin32> Start(std::unique_ptr<SettingsStore> settings = nullptr) {
    Platform p = SimPlatform();
    auto dialogs = std::make_unique<testing::ScriptedDialogs>();
    boxes = dialogs.get();
    p.scanner_dialogs = std::move(dialogs);
    p.setup_dialogs = std::make_unique<testing::ScriptedDialogs>();
    p.remembers_choices = settings != nullptr;
    p.settings = std::move(settings);
    auto app = std::make_unique<ApplicationWin32>(std::move(p));
    app->Show();
    // The menu chooses `choice` and keeps what it was shown.
    app->show_menu = [this](HWND, const std::vector<std::string>& texts, POINT) {
      menus.push_back(texts);
      for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == choice) return static_cast<int>(i);
      }
      return -1;
    };
    return app;
  }
  // Asks the grid's context menu over a cell as the right mouse button does.
  void MenuOver(ApplicationWin32& app, int col, int row, const char* entry) {
    HWND grid = app.ScannerWindow().Find(form3::kDeviceGrid);
    POINT at = CellCentre(grid, col, row);
    ClientToScreen(grid, &at);
    choice = entry;
    SendMessageW(grid, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(grid), MAKELPARAM(at.x, at.y));
  }

  testing::ScriptedDialogs* boxes = nullptr;
  std::vector<std::vector<std::string>> menus;
  std::string choice;
};

TEST_F(Win32ScannerTools, HeaderClicksSortAndReverseAndANewScanListsInScanOrder) {
  auto app = Start();
  Scan(*app, L"10", L"13");
  HWND grid = app->ScannerWindow().Find(form3::kDeviceGrid);
  ASSERT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.11", "127.0.7.12"}));
  ClickHeader(grid, 2);  // location: "Bay 4" before "Pump room"
  EXPECT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.12", "127.0.7.11"}));
  EXPECT_EQ(app->Tools().SortColumn(), 2);
  ClickHeader(grid, 2);
  EXPECT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.11", "127.0.7.12"}));
  EXPECT_TRUE(app->Tools().SortDescending());
  ClickHeader(grid, 3);  // the setup column sorts nothing
  EXPECT_EQ(app->Tools().SortColumn(), 2);
  Scan(*app, L"10", L"13");
  EXPECT_EQ(app->Tools().SortColumn(), -1);
}

TEST_F(Win32ScannerTools, HeaderDoubleClickActsOnTheDeviceThatWasCurrent) {
  auto app = Start();
  Scan(*app, L"10", L"13");
  WinWindow& w = app->ScannerWindow();
  HWND grid = w.Find(form3::kDeviceGrid);
  ASSERT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.11", "127.0.7.12"}));
  w.SetCurrentCell(form3::kDeviceGrid, 2, 1);  // the locator cell of 127.0.7.11
  DoubleClickHeader(grid, 2);
  // The first click sorted by location; the device stayed current and the double-click located it.
  EXPECT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.12", "127.0.7.11"}));
  EXPECT_EQ(w.CurrentRow(form3::kDeviceGrid), 2);
  EXPECT_EQ(w.CurrentCol(form3::kDeviceGrid), 2);
  EXPECT_EQ(app->ScannerLogic().ProbeIp(), "127.0.7.11");
  EXPECT_EQ(w.PanelText(form3::kStatusBar1, 0), "Set Locator done!");
}

TEST_F(Win32ScannerTools, SetupHeaderIsDrawnOnTheMenuColour) {
  // A menu colour of its own for the test (this test's wine server only), so that it differs from
  // the header's own face.
  const int element = COLOR_MENU;
  const COLORREF was = GetSysColor(COLOR_MENU);
  const COLORREF menu = RGB(200, 220, 240);
  ASSERT_TRUE(SetSysColors(1, &element, &menu));
  auto app = Start();
  HWND header = ListView_GetHeader(app->ScannerWindow().Find(form3::kDeviceGrid));
  RedrawWindow(header, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  RECT setup{};
  ASSERT_TRUE(SendMessageW(header, HDM_GETITEMRECT, 3, reinterpret_cast<LPARAM>(&setup)));
  RECT other{};
  ASSERT_TRUE(SendMessageW(header, HDM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&other)));
  HDC dc = GetDC(header);
  // Beside the text, inside the cell's edges.
  const COLORREF setup_back = GetPixel(dc, setup.left + 3, (setup.top + setup.bottom) / 2);
  const COLORREF other_back = GetPixel(dc, other.left + 3, (other.top + other.bottom) / 2);
  ReleaseDC(header, dc);
  SetSysColors(1, &element, &was);
  EXPECT_EQ(setup_back, menu);
  EXPECT_NE(other_back, menu) << "the other headers keep the header's own look";
}

TEST_F(Win32ScannerTools, CtrlCInTheListCopiesTheCurrentCell) {
  auto app = Start();
  Scan(*app, L"10", L"11");
  WinWindow& w = app->ScannerWindow();
  HWND grid = w.Find(form3::kDeviceGrid);
  ASSERT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.11"}));
  ClipboardWin32().Put("before");
  auto press_ctrl_c = [grid] {
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    const BYTE was = keys[VK_CONTROL];
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    SendMessageW(grid, WM_KEYDOWN, 'C', 0);
    keys[VK_CONTROL] = was;
    SetKeyboardState(keys);
  };
  SetFocus(grid);
  for (int col : {0, 2}) {
    w.SetCurrentCell(form3::kDeviceGrid, col, 1);
    press_ctrl_c();
    EXPECT_EQ(ClipboardText(), w.Cell(form3::kDeviceGrid, col, 1)) << col;
  }
  // A row without a device copies nothing.
  ClipboardWin32().Put("kept");
  w.SetCurrentCell(form3::kDeviceGrid, 0, 3);
  press_ctrl_c();
  EXPECT_EQ(ClipboardText(), "kept");
}

TEST_F(Win32ScannerTools, RowMenuCopiesAndListMenuExportsAndLinksToAnAddress) {
  auto app = Start();
  Scan(*app, L"10", L"11");
  ASSERT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.11"}));

  MenuOver(*app, 1, 1, ScannerTools::kCopyAddress);
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0], (std::vector<std::string>{"Setup...", "Open web page", "Locate",
                                                "Copy address", "Copy row", "", "Export list...",
                                                "Link to address...", "Open fleet dashboard"}));
  EXPECT_EQ(ClipboardText(), "127.0.7.11");
  MenuOver(*app, 0, 1, ScannerTools::kCopyRow);
  EXPECT_EQ(ClipboardText().rfind("127.0.7.11\t", 0), 0u) << ClipboardText();
  EXPECT_NE(ClipboardText().find("\tPump room"), std::string::npos) << ClipboardText();

  // Below the listed rows only the list's own entries.
  MenuOver(*app, 0, 5, "");
  EXPECT_EQ(menus.back(), (std::vector<std::string>{"Export list...", "Link to address...",
                                                    "Open fleet dashboard"}));

  // A device outside the scanned range joins the list by its address.
  app->Tools().ask_address = [] { return std::optional<std::string>("127.0.7.12"); };
  MenuOver(*app, 0, 5, ScannerTools::kLinkToAddress);
  app->Parts().loop->ProcessEventsFor(5000, [&] { return app->ScannerLogic().DeviceCount() == 2; });
  EXPECT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.11", "127.0.7.12"}));

  char folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
  const std::string path = std::string(folder) + "kvr-export-test.csv";
  app->Tools().ask_export_path = [path] { return std::optional<std::string>(path); };
  MenuOver(*app, 0, 1, ScannerTools::kExportList);
  const std::string csv = ReadFile(path);
  DeleteFileA(path.c_str());
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF"
                      "address,model,location,mac,firmware\r\n127.0.7.11,",
                      0),
            0u)
      << csv;
  EXPECT_NE(csv.find(",Pump room,02:5E:91:C3:6A:11,V0A.0F\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n127.0.7.12,"), std::string::npos) << csv;
  EXPECT_TRUE(boxes->shown.empty());

  // A folder that does not exist: said so in a box.
  app->Tools().ask_export_path = [path] {
    return std::optional<std::string>(path + ".missing\\devices.csv");
  };
  MenuOver(*app, 0, 1, ScannerTools::kExportList);
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].title, "Export list");
}

TEST_F(Win32ScannerTools, RefusedScanLeavesNothingToExportAndTargetLinkFillsTheFirstRow) {
  auto app = Start();
  Scan(*app, L"10", L"12");
  ASSERT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.11", "127.0.7.12"}));
  Scan(*app, L"9", L"3");
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].text, "IP range Error!!");
  WinWindow& w = app->ScannerWindow();
  EXPECT_EQ(w.Cell(form3::kDeviceGrid, 0, 1), "");

  MenuOver(*app, 0, 1, "");
  EXPECT_EQ(menus.back(), (std::vector<std::string>{"Export list...", "Link to address...",
                                                    "Open fleet dashboard"}));
  char folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
  const std::string path = std::string(folder) + "kvr-refused-export-test.csv";
  app->Tools().ask_export_path = [path] { return std::optional<std::string>(path); };
  MenuOver(*app, 0, 1, ScannerTools::kExportList);
  const std::string csv = ReadFile(path);
  DeleteFileA(path.c_str());
  // The header line alone.
  EXPECT_EQ(csv, DeviceListCsv({}));

  // "Target Link" probes the host the walk ended at and lists it in the first row.
  Click(w.Find(form3::kTargetLinkButton));
  app->Parts().loop->ProcessEventsFor(5000, [&] { return app->ScannerLogic().DeviceCount() == 1; });
  EXPECT_EQ(app->ScannerLogic().DeviceCount(), 1u);
  EXPECT_EQ(w.Cell(form3::kDeviceGrid, 0, 1), "127.0.7.12");
  EXPECT_EQ(w.Cell(form3::kDeviceGrid, 0, 2), "");
  EXPECT_EQ(w.Cell(form3::kDeviceGrid, 0, 3), "");
}

TEST_F(Win32ScannerTools, HintsFollowTheMouseAndEnterAndTabWorkFromTheKeyboard) {
  auto app = Start();
  Scan(*app, L"10", L"11");
  WinWindow& w = app->ScannerWindow();
  HWND grid = w.Find(form3::kDeviceGrid);
  for (int col = 0; col < 4; ++col) {
    const POINT at = CellCentre(grid, col, 1);
    SendMessageW(grid, WM_MOUSEMOVE, 0, MAKELPARAM(at.x, at.y));
    EXPECT_EQ(w.ShownHint(form3::kDeviceGrid), DoubleClickHint(col)) << col;
  }
  // An empty row has the grid's own hint.
  const POINT empty = CellCentre(grid, 0, 4);
  SendMessageW(grid, WM_MOUSEMOVE, 0, MAKELPARAM(empty.x, empty.y));
  EXPECT_EQ(w.ShownHint(form3::kDeviceGrid), "Device List");
  SendMessageW(w.Find(form3::kTargetLinkButton), WM_MOUSEMOVE, 0, MAKELPARAM(4, 4));
  EXPECT_EQ(w.ShownHint(form3::kTargetLinkButton), TargetLinkHint(app->ScannerLogic().ProbeIp()));

  // Tab walks the controls in reading order, as the dialog manager finds them.
  const char* order[] = {form3::kAdapterCombo, form3::kRefreshButton, form3::kFirstHostEdit,
                         form3::kLastHostEdit, form3::kScanButton,    form3::kTargetLinkButton,
                         form3::kDeviceGrid,   form3::kAdapterCombo};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_EQ(GetNextDlgTabItem(w.Handle(), w.Find(order[i]), FALSE), w.Find(order[i + 1]))
        << "after " << order[i];
  }

  // Enter in a range field scans, through the dialog manager as the program's loop runs it.
  w.SetCell(form3::kDeviceGrid, 0, 1, "");
  SetWindowTextW(w.Find(form3::kLastHostEdit), L"12");
  SetFocus(w.Find(form3::kLastHostEdit));
  MSG enter{w.Find(form3::kLastHostEdit), WM_KEYDOWN, VK_RETURN, 0, 0, {}};
  EXPECT_TRUE(IsDialogMessageW(w.Handle(), &enter));
  app->Parts().loop->ProcessEventsFor(kScanBoundMs,
                                      [&] { return !app->ScannerLogic().ScanRunning(); });
  EXPECT_EQ(AddressColumn(*app), (std::vector<std::string>{"127.0.7.11", "127.0.7.12"}));

  // The list view's focus moves to the second row, as the arrow keys move it; Enter opens that
  // row's setup page, which a timer closes again once it is up.
  HWND grid_window = w.Find(form3::kDeviceGrid);
  SetFocus(grid_window);
  ListView_SetItemState(grid_window, 1, LVIS_FOCUSED | LVIS_SELECTED, LVIS_FOCUSED | LVIS_SELECTED);
  EXPECT_EQ(w.CurrentRow(form3::kDeviceGrid), 2);
  static ApplicationWin32* shown = nullptr;
  shown = app.get();
  const UINT_PTR closer = SetTimer(nullptr, 0, 100, [](HWND, UINT, UINT_PTR, DWORD) {
    if (shown->SetupPageOpen()) PostMessageW(shown->SetupWindow().Handle(), WM_CLOSE, 0, 0);
  });
  MSG enter_row{grid_window, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
  if (!IsDialogMessageW(w.Handle(), &enter_row)) DispatchMessageW(&enter_row);
  KillTimer(nullptr, closer);
  shown = nullptr;
  EXPECT_EQ(app->Session().SelectedDeviceIp, "127.0.7.12");
  EXPECT_FALSE(app->SetupPageOpen());
}

TEST_F(Win32ScannerTools, TheRangeIsKeptInTheRegistryAcrossRuns) {
  const std::string key =
      "Software\\kvr-test-scanner-tools-" + std::to_string(GetCurrentProcessId());
  {
    auto app = Start(std::make_unique<SettingsStoreWin32>(key));
    EXPECT_EQ(app->ScannerWindow().Text(form3::kFirstHostEdit),
              "1");  // nothing kept yet: the layout's range
    SetWindowTextW(app->ScannerWindow().Find(form3::kFirstHostEdit), L"30");
    SetWindowTextW(app->ScannerWindow().Find(form3::kLastHostEdit), L"200");
  }
  {
    auto app = Start(std::make_unique<SettingsStoreWin32>(key));
    EXPECT_EQ(app->ScannerWindow().Text(form3::kFirstHostEdit), "30");
    EXPECT_EQ(app->ScannerWindow().Text(form3::kLastHostEdit), "200");
    EXPECT_EQ(app->ScannerWindow().ItemIndex(form3::kAdapterCombo), 0);
    // Kept out of order at the close: a scan would refuse it.
    SetWindowTextW(app->ScannerWindow().Find(form3::kFirstHostEdit), L"120");
    SetWindowTextW(app->ScannerWindow().Find(form3::kLastHostEdit), L"16");
  }
  {
    auto app = Start(std::make_unique<SettingsStoreWin32>(key));
    EXPECT_EQ(app->ScannerWindow().Text(form3::kFirstHostEdit), "1");
    EXPECT_EQ(app->ScannerWindow().Text(form3::kLastHostEdit), "16");
  }
  EXPECT_TRUE(DeleteSettingsTreeWin32(key));
}

}  // namespace
}  // namespace kvr
