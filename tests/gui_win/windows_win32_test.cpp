// The Win32 windows as the system sees them: captions, client areas, every control's class, place,
// text, font and hint; the form view over the real controls; the program's start-up over them.

#include "shell_win/win_window.h"
// After windows.h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "runtime/platform.h"
#include "runtime/text_win.h"
#include "runtime/toolkit.h"
#include "shell_win/application_win32.h"
#include "shell_win/form_view_win32.h"
#include "shell_win/forms_win32.h"
#include "tests/support/scripted_dialogs.h"

namespace kvr {
namespace {

constexpr int kAuto = -1;

std::string ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return WideToUtf8(name);
}

std::string TextOf(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  return WideToUtf8(text);
}

RECT PlaceIn(HWND control, HWND window) {
  RECT r{};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

LOGFONTW FontOf(HWND hwnd) {
  LOGFONTW lf{};
  auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
  if (font) GetObjectW(font, sizeof lf, &lf);
  return lf;
}

std::string HintOf(const WinWindow& w, HWND control) {
  wchar_t buffer[256] = {};
  TOOLINFOW ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = w.Handle();
  ti.uId = reinterpret_cast<UINT_PTR>(control);
  ti.lpszText = buffer;
  SendMessageW(w.Tooltips(), TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&ti));
  return WideToUtf8(buffer);
}

void Pump() {
  MSG msg;
  for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

struct Expected {
  const char* name;
  const char* cls;
  int origin_x, origin_y;  // the group or panel the layout places the control in
  int x, y, w, h;          // kAuto: sized by its text or font
  const char* text;
  const char* hint;
  const char* font;
  int px;
  bool bold;
};

void CheckControls(const WinWindow& w, const std::vector<Expected>& table) {
  for (const Expected& e : table) {
    SCOPED_TRACE(e.name);
    HWND c = w.Find(e.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ClassOf(c), e.cls);
    const RECT r = PlaceIn(c, w.Handle());
    EXPECT_EQ(r.left, e.origin_x + e.x);
    EXPECT_EQ(r.top, e.origin_y + e.y);
    if (e.w != kAuto) {
      EXPECT_EQ(r.right - r.left, e.w);
    }
    if (e.h != kAuto) {
      EXPECT_EQ(r.bottom - r.top, e.h);
    }
    EXPECT_GT(r.right - r.left, 0);
    EXPECT_GT(r.bottom - r.top, 0);
    if (e.text) {
      EXPECT_EQ(TextOf(c), e.text);
    }
    EXPECT_EQ(HintOf(w, c), e.hint ? e.hint : "");
    if (e.font) {
      const LOGFONTW lf = FontOf(c);
      EXPECT_EQ(WideToUtf8(lf.lfFaceName), e.font);
      EXPECT_EQ(lf.lfHeight, -e.px);
      EXPECT_EQ(lf.lfWeight >= FW_BOLD, e.bold);
    }
  }
}

SIZE ClientSize(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

TEST(Win32Windows, ScannerWindowHasItsCaptionClientAreaAndEveryControl) {
  auto w = BuildForm3();
  ASSERT_EQ(w->Dpi(), 96) << "the layout checks assume a 96-dpi display";
  EXPECT_EQ(TextOf(w->Handle()), "kVR IP Sacnner V1.00(20180827)");
  const SIZE client = ClientSize(w->Handle());
  EXPECT_EQ(client.cx, 521);
  EXPECT_EQ(client.cy, 407);
  const LONG style = GetWindowLongW(w->Handle(), GWL_STYLE);
  EXPECT_FALSE(style & WS_THICKFRAME) << "single border: not resizable";
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_NE(SendMessageW(w->Handle(), WM_GETICON, ICON_BIG, 0) != 0 ||
                GetClassLongPtrW(w->Handle(), GCLP_HICON) != 0,
            0)
      << "the window has the program's icon";

  CheckControls(*w, {
                        {form3::kAdapterErrorLabel, "Static", 0, 0, 214, 1, kAuto, kAuto, "",
                         nullptr, "Tahoma", 21, true},
                        {form3::kAdapterCombo, "ComboBox", 0, 0, 10, 15, 375, kAuto, "",
                         "Select Network Adapter", "Tahoma", 12, false},
                        {form3::kRefreshButton, "Button", 0, 0, 417, 12, 91, 27, "Adapter",
                         "Network Adapter Refresh", "Tahoma", 11, false},
                        {form3::kFromCaption, "Static", 0, 0, 8, 56, kAuto, kAuto,
                         "Scan IP from:", nullptr, "Tahoma", 12, true},
                        {form3::kFirstHostEdit, "Edit", 0, 0, 97, 54, 34, 21, "1",
                         "Start IP to scan", "Tahoma", 11, false},
                        {form3::kToCaption, "Static", 0, 0, 144, 56, kAuto, kAuto, "to", nullptr,
                         "Tahoma", 12, true},
                        {form3::kLastHostEdit, "Edit", 0, 0, 170, 54, 34, 21, "16",
                         "End IP to scan", "Tahoma", 11, false},
                        {form3::kScanButton, "Button", 0, 0, 453, 62, 32, 32, "", "Scan Device",
                         "Tahoma", 11, false},
                        {form3::kDeviceCountLabel, "Static", 0, 0, 8, 85, kAuto, kAuto,
                         "Get Device :", nullptr, "Tahoma", 12, true},
                        {form3::kDeviceGrid, "SysListView32", 0, 0, 8, 111, 507, 258, nullptr,
                         "Device List", "Cambria", 12, false},
                        {form3::kTargetLinkButton, "Button", 0, 0, 362, 88, 89, 19, "Target Link",
                         nullptr, "Tahoma", 11, false},
                        {form3::kStatusBar1, "msctls_statusbar32", 0, 0, 0, 367, 521, 20, nullptr,
                         nullptr, "Tahoma", 11, false},
                        {form3::kStatusBar2, "msctls_statusbar32", 0, 0, 0, 387, 521, 20, nullptr,
                         nullptr, "Tahoma", 11, false},
                    });
  // The debug log exists but is not shown.
  ASSERT_NE(w->Find(form3::kLog), nullptr);
  EXPECT_FALSE(GetWindowLongW(w->Find(form3::kLog), GWL_STYLE) & WS_VISIBLE);
  // Labels sized to their text: a wider text makes a wider label.
  const RECT before = PlaceIn(w->Find(form3::kDeviceCountLabel), w->Handle());
  w->SetText(form3::kDeviceCountLabel, "Get Device : 12 of 12");
  const RECT after = PlaceIn(w->Find(form3::kDeviceCountLabel), w->Handle());
  EXPECT_GT(after.right - after.left, before.right - before.left);
  EXPECT_EQ(after.left, 8);
}

TEST(Win32Windows, ScannerGridHasFourColumnsGridLinesAndHeaderRow) {
  auto w = BuildForm3();
  HWND grid = w->Find(form3::kDeviceGrid);
  ASSERT_NE(grid, nullptr);
  EXPECT_TRUE(ListView_GetExtendedListViewStyle(grid) & LVS_EX_GRIDLINES);
  const int widths[] = {100, 167, 163, 51};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(ListView_GetColumnWidth(grid, c), widths[c]) << c;
  EXPECT_EQ(w->RowCount(form3::kDeviceGrid), 33);
  EXPECT_EQ(ListView_GetItemCount(grid), 32) << "row 0 is the header";
  w->SetCell(form3::kDeviceGrid, 3, 0, "Setup");
  wchar_t header[32] = {};
  LVCOLUMNW col{};
  col.mask = LVCF_TEXT;
  col.pszText = header;
  col.cchTextMax = 32;
  ASSERT_TRUE(SendMessageW(grid, LVM_GETCOLUMNW, 3, reinterpret_cast<LPARAM>(&col)));
  EXPECT_EQ(WideToUtf8(header), "Setup");
  // Rows are 18 pixels high.
  RECT first{}, second{};
  ListView_GetItemRect(grid, 0, &first, LVIR_BOUNDS);
  ListView_GetItemRect(grid, 1, &second, LVIR_BOUNDS);
  EXPECT_EQ(second.top - first.top, 18);
}

TEST(Win32Windows, SetupPageHasItsCaptionClientAreaAndEveryControl) {
  auto owner = BuildForm3();
  auto w = BuildForm1(owner->Handle());
  EXPECT_EQ(TextOf(w->Handle()), "Setup page");
  const SIZE client = ClientSize(w->Handle());
  EXPECT_EQ(client.cx, 694);
  EXPECT_EQ(client.cy, 461);
  EXPECT_EQ(GetWindow(w->Handle(), GW_OWNER), owner->Handle());
  const LONG style = GetWindowLongW(w->Handle(), GWL_STYLE);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_VISIBLE) << "hidden until a device is chosen";

  const char* st = "Static";
  const char* ed = "Edit";
  const char* bt = "Button";
  CheckControls(
      *w,
      {
          {form1::kStatusGroup, bt, 0, 0, 0, 0, 693, 74, "Status", nullptr, "Tahoma", 13, true},
          {form1::kDeviceLabel, st, 0, 0, 9, 18, 264, 24, "xxxx", nullptr, "Calibri", 19, true},
          {form1::kLocationLabel, st, 0, 0, 9, 40, 263, 21, "xxxx", nullptr, "Calibri", 16, true},
          {form1::kRssiLabel, st, 0, 0, 610, 50, kAuto, kAuto, "RSSI:", nullptr, "Tahoma", 11,
           false},
          {form1::kLocateImage, bt, 0, 0, 651, 18, 24, 24, nullptr, "Find me", nullptr, 0, false},
          {form1::kApGroup, bt, 0, 0, 0, 65, 348, 125, "AP ", nullptr, "Tahoma", 13, true},
          {form1::kApSsidCaption, st, 0, 65, 16, 24, kAuto, kAuto, "SSID Name:", nullptr, "Tahoma",
           13, false},
          {form1::kApKeyTypeCaption, st, 0, 65, 16, 55, kAuto, kAuto, "Key Type:", nullptr,
           "Tahoma", 13, false},
          {form1::kApKeyCaption, st, 0, 65, 16, 84, kAuto, kAuto, "SSID Key:", nullptr, "Tahoma",
           13, false},
          {form1::kApSsidEdit, ed, 0, 65, 95, 22, 242, 22, "", nullptr, "Tahoma", 12, true},
          {form1::kApOpenRadio, bt, 0, 65, 95, 54, 65, 17, "Open", nullptr, "Tahoma", 11, false},
          {form1::kApWpaRadio, bt, 0, 65, 178, 54, 97, 17, "WPA/WPA2", nullptr, "Tahoma", 11,
           false},
          {form1::kApKeyEdit, ed, 0, 65, 95, 81, 175, 22, "", nullptr, "Tahoma", 12, true},
          {form1::kApApplyImage, bt, 0, 65, 313, 79, 24, 24, nullptr, nullptr, nullptr, 0, false},
          {form1::kStationGroup, bt, 0, 0, 346, 65, 347, 248, "Station", nullptr, "Tahoma", 13,
           true},
          {form1::kStationSsidCaption, st, 346, 65, 16, 24, kAuto, kAuto, "SSID Name:", nullptr,
           "Tahoma", 11, false},
          {form1::kStationKeyTypeCaption, st, 346, 65, 16, 53, kAuto, kAuto, "Key Type:", nullptr,
           "Tahoma", 11, false},
          {form1::kStationKeyCaption, st, 346, 65, 16, 84, kAuto, kAuto, "SSID Key:", nullptr,
           "Tahoma", 11, false},
          {form1::kStationSsidEdit, ed, 346, 65, 95, 21, 242, 22, "VexaHUB", nullptr, "Tahoma", 12,
           true},
          {form1::kStationOpenRadio, bt, 346, 65, 95, 54, 65, 17, "Open", nullptr, "Tahoma", 11,
           false},
          {form1::kStationWepRadio, bt, 346, 65, 178, 54, 65, 17, "WEP", nullptr, "Tahoma", 11,
           false},
          {form1::kStationWpaRadio, bt, 346, 65, 257, 54, 85, 17, "WPA/WPA2", nullptr, "Tahoma", 11,
           false},
          {form1::kStationKeyEdit, ed, 346, 65, 95, 81, 175, 22, "", nullptr, "Tahoma", 12, true},
          {form1::kStationApplyImage, bt, 346, 65, 313, 77, 24, 24, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kStaticIpCheck, bt, 346, 65, 16, 119, 81, 17, "Static IP",
           "Static IP, only Station mode", "Tahoma", 11, false},
          {form1::kStaticIpPanel, st, 346, 65, 2, 139, 340, 104, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kStaticIpCaption, st, 348, 204, 23, 15, kAuto, kAuto, "IP:", nullptr, "Tahoma",
           11, false},
          {form1::kStaticMaskCaption, st, 348, 204, 23, 45, kAuto, kAuto, "Net mask:", nullptr,
           "Tahoma", 11, false},
          {form1::kStaticGatewayCaption, st, 348, 204, 23, 74, kAuto, kAuto, "Gate way:", nullptr,
           "Tahoma", 11, false},
          {form1::kStaticIpEdit, ed, 348, 204, 90, 12, 175, 24, "", "Station mode Static IP",
           "Tahoma", 13, true},
          {form1::kStaticMaskEdit, ed, 348, 204, 90, 43, 175, 22, "255.255.255.0",
           "Station mode Subnet mask", "Tahoma", 11, false},
          {form1::kStaticGatewayEdit, ed, 348, 204, 90, 72, 175, 22, "", "Station mode Gateway",
           "Tahoma", 11, false},
          {form1::kStaticApplyImage, bt, 348, 204, 303, 41, 24, 24, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kWifiModeGroup, bt, 0, 0, 345, 309, 348, 49, "WiFi Mode ", nullptr, "Tahoma", 12,
           true},
          {form1::kApModeRadio, bt, 345, 309, 95, 20, 50, 17, "AP ", nullptr, "Tahoma", 11, false},
          {form1::kStationModeRadio, bt, 345, 309, 178, 20, 68, 17, "Station", nullptr, "Tahoma",
           11, false},
          {form1::kWifiModeApplyImage, bt, 345, 309, 313, 15, 24, 24, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kWebGroup, bt, 0, 0, 0, 187, 348, 60, "WEB", nullptr, "Tahoma", 13, true},
          {form1::kWebKeyCaption, st, 0, 187, 14, 25, kAuto, kAuto, "Login Key:", nullptr, "Tahoma",
           11, false},
          {form1::kWebKeyEdit, ed, 0, 187, 95, 24, 175, 22, "", nullptr, "Tahoma", 11, false},
          {form1::kWebKeyApplyImage, bt, 0, 187, 313, 22, 24, 24, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kModbusGroup, bt, 0, 0, 0, 234, 347, 59, "Modbus", nullptr, "Tahoma", 13, true},
          {form1::kModbusPortCaption, st, 0, 234, 16, 26, kAuto, kAuto, "Port:", nullptr, "Tahoma",
           11, false},
          {form1::kModbusPortEdit, ed, 0, 234, 95, 24, 98, 22, "", nullptr, "Tahoma", 11, false},
          {form1::kModbusApplyImage, bt, 0, 234, 313, 21, 24, 24, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kLocationGroup, bt, 0, 0, 0, 290, 347, 68, "Location", nullptr, "Tahoma", 13,
           true},
          {form1::kLocationCaption, st, 0, 290, 16, 26, kAuto, kAuto, "String:", nullptr, "Tahoma",
           11, false},
          {form1::kLocationEdit, ed, 0, 290, 95, 24, 202, 22, "", nullptr, "Tahoma", 11, false},
          {form1::kLocationApplyImage, bt, 0, 290, 313, 21, 24, 24, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kResetDefaultImage, bt, 0, 0, 32, 380, 178, 29, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kUpdateFirmwareImage, bt, 0, 0, 258, 380, 178, 29, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kRebootImage, bt, 0, 0, 483, 380, 178, 29, nullptr, "Reboot", nullptr, 0, false},
          {form1::kGauge, "msctls_progress32", 0, 0, 0, 414, 694, 9, nullptr, nullptr, nullptr, 0,
           false},
          {form1::kStatusBar1, "msctls_statusbar32", 0, 0, 0, 423, 694, 19, nullptr, nullptr,
           "Tahoma", 11, false},
          {form1::kStatusBar2, "msctls_statusbar32", 0, 0, 0, 442, 694, 19, nullptr, nullptr,
           "Tahoma", 11, false},
      });

  // Initial choices, disabled editors and masked keys.
  FormViewWin32 view(*w);
  for (const char* on : {form1::kApOpenRadio, form1::kStationWpaRadio, form1::kStationModeRadio}) {
    EXPECT_TRUE(view.Checked(on)) << on;
  }
  for (const char* off : {form1::kApWpaRadio, form1::kStationOpenRadio, form1::kStationWepRadio,
                          form1::kApModeRadio, form1::kStaticIpCheck}) {
    EXPECT_FALSE(view.Checked(off)) << off;
  }
  EXPECT_FALSE(view.Enabled(form1::kStaticMaskEdit));
  EXPECT_FALSE(view.Enabled(form1::kStaticGatewayEdit));
  EXPECT_TRUE(view.Enabled(form1::kStaticIpEdit));
  for (const char* key : {form1::kApKeyEdit, form1::kStationKeyEdit, form1::kWebKeyEdit}) {
    EXPECT_NE(SendMessageW(w->Find(key), EM_GETPASSWORDCHAR, 0, 0), 0) << key;
  }
  EXPECT_EQ(view.FontColor(form1::kDeviceLabel), kRed);
  EXPECT_EQ(view.FontColor(form1::kLocationLabel), kNavy);
  // Every picture button has its picture compiled in.
  for (int n = 1; n <= 11; ++n) {
    const std::string name = "Image" + std::to_string(n);
    EXPECT_TRUE(GetWindowLongW(w->Find(name), GWL_STYLE) & BS_OWNERDRAW) << name;
  }
  EXPECT_NE(
      LoadImageW(GetModuleHandleW(nullptr), L"APPLY", IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION),
      nullptr);
  EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), L"APP_ICON"), nullptr);
}

TEST(Win32Windows, FormViewReadsAndWritesTheRealControls) {
  auto w = BuildForm1(nullptr);
  FormViewWin32 view(*w);

  // Texts of every kind, plain text (no mnemonic, no markup), UTF-8 both ways.
  struct {
    const char* control;
    const char* text;
  } const texts[] = {
      {form1::kApSsidEdit, "Caf\xC3\xA9 <b>&amp;</b>"},
      {form1::kDeviceLabel, "kVR-IO & co"},
      {form1::kLocationLabel, "\xE5\x80\x89\xE5\xBA\xAB"},
      {form1::kStaticIpCheck, "Static IP"},
      {form1::kApModeRadio, "AP "},
      {form1::kLocationGroup, "Location"},
  };
  for (const auto& t : texts) {
    view.SetText(t.control, t.text);
    EXPECT_EQ(view.Text(t.control), t.text) << t.control;
    EXPECT_EQ(TextOf(w->Find(t.control)), t.text) << t.control;
  }
  EXPECT_EQ(view.Text("NoSuchControl"), "");

  // Radio buttons of one group exclude each other; other groups keep theirs.
  view.SetChecked(form1::kStationWepRadio, true);
  EXPECT_TRUE(view.Checked(form1::kStationWepRadio));
  EXPECT_FALSE(view.Checked(form1::kStationWpaRadio));
  EXPECT_FALSE(view.Checked(form1::kStationOpenRadio));
  EXPECT_TRUE(view.Checked(form1::kApOpenRadio));
  EXPECT_TRUE(view.Checked(form1::kStationModeRadio));
  view.SetChecked(form1::kStationWepRadio, false);
  EXPECT_FALSE(view.Checked(form1::kStationWepRadio));
  view.SetChecked(form1::kStaticIpCheck, true);
  EXPECT_EQ(SendMessageW(w->Find(form1::kStaticIpCheck), BM_GETCHECK, 0, 0), BST_CHECKED);

  view.SetEnabled(form1::kStaticMaskEdit, true);
  EXPECT_TRUE(view.Enabled(form1::kStaticMaskEdit));
  EXPECT_TRUE(IsWindowEnabled(w->Find(form1::kStaticMaskEdit)));
  view.SetFontColor(form1::kRssiLabel, kRssiPink);
  EXPECT_EQ(view.FontColor(form1::kRssiLabel), kRssiPink);

  // Status bar panels, as the control shows them; the simple text is kept apart.
  view.SetPanelText(form1::kStatusBar1, 0, "Connected\t192.168.1.20");
  view.SetPanelText(form1::kStatusBar1, 1, "RSSI");
  view.SetPanelText(form1::kStatusBar1, 5, "ignored");
  view.SetSimpleText(form1::kStatusBar2, "simple");
  EXPECT_EQ(view.PanelText(form1::kStatusBar1, 0), "Connected\t192.168.1.20");
  EXPECT_EQ(view.PanelText(form1::kStatusBar1, 1), "RSSI");
  EXPECT_EQ(view.PanelText(form1::kStatusBar1, 5), "");
  for (const char* text : {"RSSI", "IP: 192.168.1.31", "FW: V0A.0F"}) {
    view.SetPanelText(form1::kStatusBar1, 1, text);
    wchar_t shown[64] = {};
    SendMessageW(w->Find(form1::kStatusBar1), SB_GETTEXTW, 1, reinterpret_cast<LPARAM>(shown));
    EXPECT_EQ(WideToUtf8(shown), text);
  }
  EXPECT_EQ(w->SimpleText(form1::kStatusBar2), "simple");
  EXPECT_EQ(SendMessageW(w->Find(form1::kStatusBar1), SB_GETPARTS, 0, 0), 2);

  // The gauge: 64-bit maximum and position, drawn to the control's range.
  struct {
    int64_t max, pos;
    int shown;
  } const gauges[] = {
      {100, 0, 0},      {100, 50, 500},   {100, 100, 1000},
      {100, 150, 1000}, {0, 10, 0},       {int64_t{1} << 40, int64_t{1} << 39, 500},
      {3, 1, 333},      {1000000, -5, 0},
  };
  for (const auto& g : gauges) {
    view.SetGaugeMax(form1::kGauge, g.max);
    view.SetGaugePos(form1::kGauge, g.pos);
    EXPECT_EQ(SendMessageW(w->Find(form1::kGauge), PBM_GETPOS, 0, 0), g.shown)
        << g.max << " " << g.pos;
  }
  view.SetGaugeColor(form1::kGauge, kPurple);
  EXPECT_EQ(w->TextColor(form1::kGauge), kPurple);
}

TEST(Win32Windows, ComboAndGridBehaveAsTheLogicExpects) {
  auto w = BuildForm3();
  FormViewWin32 view(*w);
  view.SetItems(form3::kAdapterCombo, {"Ethernet 192.168.1.10", "Wi-Fi 10.0.0.5"});
  EXPECT_EQ(view.Items(form3::kAdapterCombo),
            (std::vector<std::string>{"Ethernet 192.168.1.10", "Wi-Fi 10.0.0.5"}));
  EXPECT_EQ(SendMessageW(w->Find(form3::kAdapterCombo), CB_GETCOUNT, 0, 0), 2);
  struct {
    const char* text;
    int index;
  } const choices[] = {
      {"Wi-Fi 10.0.0.5", 1},  {"Ethernet 192.168.1.10", 0},
      {"wi-fi 10.0.0.5", -1},  // an item's text in another case is not a choice
      {"typed", -1},          {"", -1},
  };
  for (const auto& c : choices) {
    view.SetText(form3::kAdapterCombo, c.text);
    EXPECT_EQ(view.Text(form3::kAdapterCombo), c.text);
    EXPECT_EQ(view.ItemIndex(form3::kAdapterCombo), c.index) << c.text;
  }

  // Rows grow and shrink; cells outside are ignored; the header row stays.
  view.SetRowCount(form3::kDeviceGrid, 40);
  EXPECT_EQ(view.RowCount(form3::kDeviceGrid), 40);
  EXPECT_EQ(ListView_GetItemCount(w->Find(form3::kDeviceGrid)), 39);
  view.SetCell(form3::kDeviceGrid, 0, 39, "192.168.1.99");
  EXPECT_EQ(view.Cell(form3::kDeviceGrid, 0, 39), "192.168.1.99");
  view.SetCell(form3::kDeviceGrid, 4, 1, "out");
  view.SetCell(form3::kDeviceGrid, 0, 40, "out");
  EXPECT_EQ(view.Cell(form3::kDeviceGrid, 4, 1), "");
  EXPECT_EQ(view.Cell(form3::kDeviceGrid, 0, 40), "");
  // The list view shows the cell's text.
  wchar_t text[32] = {};
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = text;
  item.cchTextMax = 32;
  SendMessageW(w->Find(form3::kDeviceGrid), LVM_GETITEMTEXTW, 38, reinterpret_cast<LPARAM>(&item));
  EXPECT_EQ(WideToUtf8(text), "192.168.1.99");
  view.SetRowCount(form3::kDeviceGrid, 0);
  EXPECT_EQ(view.RowCount(form3::kDeviceGrid), 1);
  view.SetRowCount(form3::kDeviceGrid, 5);
  EXPECT_EQ(view.Cell(form3::kDeviceGrid, 0, 1), "");

  // A click makes a device cell current.
  w->SetCurrentCell(form3::kDeviceGrid, 3, 2);
  EXPECT_EQ(view.CurrentCol(form3::kDeviceGrid), 3);
  EXPECT_EQ(view.CurrentRow(form3::kDeviceGrid), 2);
  w->SetCurrentCell(form3::kDeviceGrid, 0, 0);  // the header row never becomes current
  EXPECT_EQ(view.CurrentRow(form3::kDeviceGrid), 2);
}

// A control's client pixels as it draws them now.
struct Shot {
  int width = 0, height = 0;
  std::vector<COLORREF> pixels;
  COLORREF At(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

Shot Capture(HWND hwnd) {
  RedrawWindow(hwnd, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Pump();
  RECT r{};
  GetClientRect(hwnd, &r);
  Shot shot;
  shot.width = r.right;
  shot.height = r.bottom;
  HDC src = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(src);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = shot.width;
  info.bmiHeader.biHeight = -shot.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(src, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bitmap);
  BitBlt(mem, 0, 0, shot.width, shot.height, src, 0, 0, SRCCOPY);
  GdiFlush();
  const auto* bgra = static_cast<const uint8_t*>(bits);
  for (int i = 0; i < shot.width * shot.height; ++i) {
    shot.pixels.push_back(RGB(bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i]));
  }
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(hwnd, src);
  return shot;
}

bool Dark(COLORREF c) {
  return GetRValue(c) + GetGValue(c) + GetBValue(c) < 3 * 128;
}

// The left and right margins of the dark (text) pixels inside `r`; -1, -1 when there are none.
std::pair<int, int> InkMargins(const Shot& shot, const RECT& r) {
  int first = -1;
  int last = -1;
  for (int x = r.left; x < r.right; ++x) {
    for (int y = r.top; y < r.bottom; ++y) {
      if (!Dark(shot.At(x, y))) continue;
      if (first < 0) first = x;
      last = x;
    }
  }
  if (first < 0) return {-1, -1};
  return {first - r.left, r.right - 1 - last};
}

TEST(Win32Windows, GridCellsAndHeaderTextsAreCentredInTheirColumns) {
  auto w = BuildForm3();
  ShowWindow(w->Handle(), SW_SHOWNOACTIVATE);
  HWND grid = w->Find(form3::kDeviceGrid);
  const char* headers[] = {"IP Address", "Device Type", "Location/Locator", "Setup"};
  for (int c = 0; c < 4; ++c) w->SetCell(form3::kDeviceGrid, c, 0, headers[c]);
  w->SetCell(form3::kDeviceGrid, 0, 1, "10.7.0.1");
  w->SetCell(form3::kDeviceGrid, 1, 1, "kVR-M410[4DI/3DO]");
  w->SetCell(form3::kDeviceGrid, 2, 1, "Hall");
  HWND header = ListView_GetHeader(grid);
  for (int c = 0; c < 4; ++c) {
    HDITEMW item{};
    item.mask = HDI_FORMAT;
    ASSERT_TRUE(SendMessageW(header, HDM_GETITEMW, c, reinterpret_cast<LPARAM>(&item)));
    EXPECT_EQ(item.fmt & HDF_JUSTIFYMASK, HDF_CENTER) << "header " << c;
  }
  const Shot shot = Capture(grid);
  for (int c = 0; c < 3; ++c) {
    RECT cell{};
    cell.top = c;
    cell.left = c == 0 ? LVIR_LABEL : LVIR_BOUNDS;
    ASSERT_TRUE(SendMessageW(grid, LVM_GETSUBITEMRECT, 0, reinterpret_cast<LPARAM>(&cell)));
    cell.left += 1;
    cell.right -= 1;
    cell.bottom -= 1;
    const auto [left, right] = InkMargins(shot, cell);
    ASSERT_GE(left, 0) << "no text drawn in column " << c;
    EXPECT_LE(std::abs(left - right), 3) << "column " << c << ": " << left << " | " << right;
  }
  const Shot top = Capture(header);
  for (int c = 0; c < 4; ++c) {
    RECT r{};
    ASSERT_TRUE(SendMessageW(header, HDM_GETITEMRECT, c, reinterpret_cast<LPARAM>(&r)));
    InflateRect(&r, -2, -2);
    const auto [left, right] = InkMargins(top, r);
    ASSERT_GE(left, 0) << "no header text in column " << c;
    EXPECT_LE(std::abs(left - right), 3) << "header " << c << ": " << left << " | " << right;
  }
}

TEST(Win32Windows, SetupPageStatusBarsAreWhiteAndTheGaugeDrawsItsPercentage) {
  auto owner = BuildForm3();
  auto w = BuildForm1(owner->Handle());
  ShowWindow(w->Handle(), SW_SHOWNOACTIVATE);
  for (const char* bar : {form1::kStatusBar1, form1::kStatusBar2}) {
    const Shot shot = Capture(w->Find(bar));
    // Inside the first panel, where no text is.
    EXPECT_EQ(shot.At(150, shot.height / 2), RGB(255, 255, 255)) << bar;
  }
  FormViewWin32 view(*w);
  view.SetGaugeMax(form1::kGauge, 1000);
  view.SetGaugePos(form1::kGauge, 500);
  view.SetGaugeColor(form1::kGauge, kRed);
  const Shot gauge = Capture(w->Find(form1::kGauge));
  ASSERT_GT(gauge.width, 100);
  // No border: the bar reaches the edges.
  EXPECT_EQ(gauge.At(0, 0), RGB(255, 0, 0));
  EXPECT_EQ(gauge.At(0, gauge.height - 1), RGB(255, 0, 0));
  EXPECT_EQ(gauge.At(gauge.width - 1, 0), RGB(255, 255, 255));
  EXPECT_EQ(gauge.At(gauge.width - 1, gauge.height - 1), RGB(255, 255, 255));
  // "50%" across the middle: white on the red half, red on the white half.
  int white_on_red = 0;
  int red_on_white = 0;
  for (int x = gauge.width / 2 - 30; x < gauge.width / 2 + 30; ++x) {
    for (int y = 0; y < gauge.height; ++y) {
      const COLORREF p = gauge.At(x, y);
      if (x < gauge.width / 2 && p != RGB(255, 0, 0)) ++white_on_red;
      if (x >= gauge.width / 2 && p != RGB(255, 255, 255)) ++red_on_white;
    }
  }
  EXPECT_GT(white_on_red, 0);
  EXPECT_GT(red_on_white, 0);
}

TEST(Win32Windows, PictureButtonShowsTheKeyboardFocus) {
  auto owner = BuildForm3();
  auto w = BuildForm1(owner->Handle());
  ShowWindow(w->Handle(), SW_SHOW);
  SetForegroundWindow(w->Handle());
  // Focus cues shown, as after a Tab.
  SendMessageW(w->Handle(), WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
  HWND button = w->Find(form1::kResetDefaultImage);
  SetFocus(w->Find(form1::kApSsidEdit));
  const Shot plain = Capture(button);
  SetFocus(button);
  ASSERT_EQ(GetFocus(), button);
  const Shot focused = Capture(button);
  ASSERT_EQ(plain.pixels.size(), focused.pixels.size());
  int changed = 0;
  for (size_t i = 0; i < plain.pixels.size(); ++i) changed += plain.pixels[i] != focused.pixels[i];
  EXPECT_GT(changed, 20) << "a focus rectangle goes round the picture";
}

TEST(Win32Windows, WindowsScaleWithTheDpi) {
  auto w = BuildForm3();
  struct {
    int dpi;
    int width, height;
    int edit2_x;
  } const scales[] = {{144, 782, 611, 255}, {192, 1042, 814, 340}, {96, 521, 407, 170}};
  for (const auto& s : scales) {
    SCOPED_TRACE(s.dpi);
    w->ApplyDpi(s.dpi);
    RECT r{};
    GetWindowRect(w->Find(form3::kStatusBar2), &r);
    EXPECT_EQ(r.right - r.left, s.width);
    EXPECT_EQ(PlaceIn(w->Find(form3::kLastHostEdit), w->Handle()).left, s.edit2_x);
    EXPECT_EQ(FontOf(w->Find(form3::kLastHostEdit)).lfHeight, -MulDiv(11, s.dpi, 96));
    EXPECT_EQ(ListView_GetColumnWidth(w->Find(form3::kDeviceGrid), 1), MulDiv(167, s.dpi, 96));
    (void)s.height;
  }
}

// Stand-ins for the parts the start-up needs but the test does not look at.
class OneAdapter : public AdapterSource {
 public:
  std::optional<std::vector<RawAdapter>> Enumerate(std::string*) override {
    RawAdapter a;
    a.name = "{0D7E3B55-0000-4000-8000-000000000001}";
    a.address = "192.168.7.20";
    a.prefix_length = 24;
    a.description = "Test adapter";
    a.friendly_name = "Ethernet";
    a.hardware_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    a.if_type = kIfTypeEthernet;
    a.oper_status = kOperStatusUp;
    return std::vector<RawAdapter>{a};
  }
};

class Win7 : public OsFactsSource {
 public:
  OsFacts Read() override { return {6, 1, 9}; }
};

class NoIcmp : public IcmpEcho {
 public:
  bool Ping(uint32_t, int, int) override { return false; }
  std::vector<bool> PingAll(const std::vector<uint32_t>& a, int, int, int, int) override {
    return std::vector<bool>(a.size(), false);
  }
  std::string Method() const override { return "none"; }
};

class NoArp : public ArpResolver {
 public:
  MacBytes Resolve(uint32_t, uint32_t) override { return kMacNotFound; }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<MacBytes>(d.size(), kMacNotFound);
  }
};

class NoBrowser : public UrlOpener {
 public:
  void Open(const std::string& url) override { opened.push_back(url); }
  void OpenPage(const std::string& path) override { pages.push_back(path); }
  std::vector<std::string> opened;
  std::vector<std::string> pages;
};

Platform TestPlatform(std::unique_ptr<OsFactsSource> os) {
  Platform p;
  p.loop = MakeEventLoop();
  p.scanner_tcp = MakeTcpClient(*p.loop);
  p.setup_tcp = MakeTcpClient(*p.loop);
  p.icmp = std::make_unique<NoIcmp>();
  p.arp = std::make_unique<NoArp>();
  p.adapters = std::make_unique<OneAdapter>();
  p.os = std::move(os);
  p.url = std::make_unique<NoBrowser>();
  p.scanner_dialogs = std::make_unique<testing::ScriptedDialogs>();
  p.setup_dialogs = std::make_unique<testing::ScriptedDialogs>();
  return p;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST(Win32Application, StartUpLogsTheHostAndListsTheAdaptersInTheWindows) {
  std::ostringstream copy;
  LogMirror mirror(copy);
  ApplicationWin32 app(TestPlatform(std::make_unique<Win7>()), &mirror);
  WinWindow& w = app.ScannerWindow();
  const std::vector<std::string> memo = Lines(TextOf(w.Find(form3::kLog)));
  ASSERT_GE(memo.size(), 2u);
  EXPECT_EQ(memo[0], "Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)");
  EXPECT_EQ(memo[1], "Run in 64bit mode");
  const std::vector<std::string> mirrored = Lines(copy.str());
  ASSERT_GE(mirrored.size(), 2u);
  EXPECT_EQ(mirrored[0], "[Form3] Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)");
  EXPECT_EQ(mirrored[1], "[Form3] Run in 64bit mode");
  EXPECT_EQ(app.Session().OsVersionCode, 61);
  // The adapter is listed and chosen; the grid has its header row.
  const std::vector<std::string> items = w.Items(form3::kAdapterCombo);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].find("192.168.7.20"), std::string::npos) << items[0];
  EXPECT_EQ(w.Cell(form3::kDeviceGrid, 0, 0), "IP Address");
  EXPECT_EQ(w.Cell(form3::kDeviceGrid, 3, 0), "Setup");
  EXPECT_EQ(app.Session().LocalIp, "192.168.7.20");
}

TEST(Win32Application, HostLineComesFromTheRealWindowsVersion) {
  std::ostringstream copy;
  LogMirror mirror(copy);
  ApplicationWin32 app(TestPlatform(MakeOsFactsSource()), &mirror);
  const std::vector<std::string> memo = Lines(TextOf(app.ScannerWindow().Find(form3::kLog)));
  ASSERT_GE(memo.size(), 1u);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(GetVersionExW(&v));
#pragma GCC diagnostic pop
  const std::string version =
      std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion);
  EXPECT_NE(memo[0].find(" -- Ver:" + version + "  ("), std::string::npos) << memo[0];
  // Wine's default prefix reports Windows 7.
  if (version == "6.1") {
    EXPECT_EQ(memo[0], "Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)");
  }
}

TEST(Win32Application, SetupPageOpensModallyAndClosesByItsTitleBar) {
  ApplicationWin32 app(TestPlatform(std::make_unique<Win7>()));
  app.Show();
  Pump();
  HWND page = app.SetupWindow().Handle();
  HWND scanner = app.ScannerWindow().Handle();
  bool seen_open = false;
  bool scanner_disabled = false;
  // Looks at the page from inside its modal loop, then closes it as the title bar does.
  struct Probe {
    HWND page, scanner;
    bool* seen_open;
    bool* scanner_disabled;
  };
  static Probe probe;
  probe = {page, scanner, &seen_open, &scanner_disabled};
  const UINT_PTR timer = SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    *probe.seen_open = IsWindowVisible(probe.page) != FALSE;
    *probe.scanner_disabled = IsWindowEnabled(probe.scanner) == FALSE;
    PostMessageW(probe.page, WM_CLOSE, 0, 0);
  });
  ASSERT_NE(timer, 0u);
  app.OpenSetupPage("127.0.7.250");
  EXPECT_TRUE(seen_open);
  EXPECT_TRUE(scanner_disabled);
  EXPECT_FALSE(app.SetupPageOpen());
  EXPECT_FALSE(IsWindowVisible(page));
  EXPECT_TRUE(IsWindowEnabled(scanner));
  EXPECT_EQ(app.Session().SelectedDeviceIp, "127.0.7.250");
}

}  // namespace
}  // namespace kvr
