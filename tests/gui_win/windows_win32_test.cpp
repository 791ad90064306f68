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

  CheckControls(
      *w, {
              {"Label4", "Static", 0, 0, 214, 1, kAuto, kAuto, "", nullptr, "Tahoma", 21, true},
              {"ComboBox1", "ComboBox", 0, 0, 10, 15, 375, kAuto, "", "Select Network Adapter",
               "Tahoma", 12, false},
              {"SpeedButton5", "Button", 0, 0, 417, 12, 91, 27, "Adapter",
               "Network Adapter Refresh", "Tahoma", 11, false},
              {"Label3", "Static", 0, 0, 8, 56, kAuto, kAuto, "Scan IP from:", nullptr, "Tahoma",
               12, true},
              {"Edit1", "Edit", 0, 0, 97, 54, 34, 21, "1", "Start IP to scan", "Tahoma", 11, false},
              {"Label2", "Static", 0, 0, 144, 56, kAuto, kAuto, "to", nullptr, "Tahoma", 12, true},
              {"Edit2", "Edit", 0, 0, 170, 54, 34, 21, "16", "End IP to scan", "Tahoma", 11, false},
              {"SpeedButton25", "Button", 0, 0, 453, 62, 32, 32, "", "Scan Device", "Tahoma", 11,
               false},
              {"Label1", "Static", 0, 0, 8, 85, kAuto, kAuto, "Get Device :", nullptr, "Tahoma", 12,
               true},
              {"StringGrid1", "SysListView32", 0, 0, 8, 111, 507, 258, nullptr, "Device List",
               "Cambria", 12, false},
              {"SpeedButton15", "Button", 0, 0, 362, 88, 89, 19, "Target Link", nullptr, "Tahoma",
               11, false},
              {"StatusBar1", "msctls_statusbar32", 0, 0, 0, 367, 521, 20, nullptr, nullptr,
               "Tahoma", 11, false},
              {"StatusBar2", "msctls_statusbar32", 0, 0, 0, 387, 521, 20, nullptr, nullptr,
               "Tahoma", 11, false},
          });
  // The debug log exists but is not shown.
  ASSERT_NE(w->Find("Memo1"), nullptr);
  EXPECT_FALSE(GetWindowLongW(w->Find("Memo1"), GWL_STYLE) & WS_VISIBLE);
  // Labels sized to their text: a wider text makes a wider label.
  const RECT before = PlaceIn(w->Find("Label1"), w->Handle());
  w->SetText("Label1", "Get Device : 12 of 12");
  const RECT after = PlaceIn(w->Find("Label1"), w->Handle());
  EXPECT_GT(after.right - after.left, before.right - before.left);
  EXPECT_EQ(after.left, 8);
}

TEST(Win32Windows, ScannerGridHasFourColumnsGridLinesAndHeaderRow) {
  auto w = BuildForm3();
  HWND grid = w->Find("StringGrid1");
  ASSERT_NE(grid, nullptr);
  EXPECT_TRUE(ListView_GetExtendedListViewStyle(grid) & LVS_EX_GRIDLINES);
  const int widths[] = {100, 167, 163, 51};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(ListView_GetColumnWidth(grid, c), widths[c]) << c;
  EXPECT_EQ(w->RowCount("StringGrid1"), 33);
  EXPECT_EQ(ListView_GetItemCount(grid), 32) << "row 0 is the header";
  w->SetCell("StringGrid1", 3, 0, "Setup");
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
          {"GroupBox3", bt, 0, 0, 0, 0, 693, 74, "Status", nullptr, "Tahoma", 13, true},
          {"Label4", st, 0, 0, 9, 18, 264, 24, "xxxx", nullptr, "Calibri", 19, true},
          {"Label5", st, 0, 0, 9, 40, 263, 21, "xxxx", nullptr, "Calibri", 16, true},
          {"Label15", st, 0, 0, 610, 50, kAuto, kAuto, "RSSI:", nullptr, "Tahoma", 11, false},
          {"Image3", bt, 0, 0, 651, 18, 24, 24, nullptr, "Find me", nullptr, 0, false},
          {"GroupBox1", bt, 0, 0, 0, 65, 348, 125, "AP ", nullptr, "Tahoma", 13, true},
          {"Label1", st, 0, 65, 16, 24, kAuto, kAuto, "SSID Name:", nullptr, "Tahoma", 13, false},
          {"Label3", st, 0, 65, 16, 55, kAuto, kAuto, "Key Type:", nullptr, "Tahoma", 13, false},
          {"Label2", st, 0, 65, 16, 84, kAuto, kAuto, "SSID Key:", nullptr, "Tahoma", 13, false},
          {"Edit1", ed, 0, 65, 95, 22, 242, 22, "", nullptr, "Tahoma", 12, true},
          {"RadioButton1", bt, 0, 65, 95, 54, 65, 17, "Open", nullptr, "Tahoma", 11, false},
          {"RadioButton2", bt, 0, 65, 178, 54, 97, 17, "WPA/WPA2", nullptr, "Tahoma", 11, false},
          {"Edit2", ed, 0, 65, 95, 81, 175, 22, "", nullptr, "Tahoma", 12, true},
          {"Image5", bt, 0, 65, 313, 79, 24, 24, nullptr, nullptr, nullptr, 0, false},
          {"GroupBox2", bt, 0, 0, 346, 65, 347, 248, "Station", nullptr, "Tahoma", 13, true},
          {"Label6", st, 346, 65, 16, 24, kAuto, kAuto, "SSID Name:", nullptr, "Tahoma", 11, false},
          {"Label7", st, 346, 65, 16, 53, kAuto, kAuto, "Key Type:", nullptr, "Tahoma", 11, false},
          {"Label8", st, 346, 65, 16, 84, kAuto, kAuto, "SSID Key:", nullptr, "Tahoma", 11, false},
          {"Edit3", ed, 346, 65, 95, 21, 242, 22, "VexaHUB", nullptr, "Tahoma", 12, true},
          {"RadioButton3", bt, 346, 65, 95, 54, 65, 17, "Open", nullptr, "Tahoma", 11, false},
          {"RadioButton4", bt, 346, 65, 178, 54, 65, 17, "WEP", nullptr, "Tahoma", 11, false},
          {"RadioButton5", bt, 346, 65, 257, 54, 85, 17, "WPA/WPA2", nullptr, "Tahoma", 11, false},
          {"Edit4", ed, 346, 65, 95, 81, 175, 22, "", nullptr, "Tahoma", 12, true},
          {"Image6", bt, 346, 65, 313, 77, 24, 24, nullptr, nullptr, nullptr, 0, false},
          {"CheckBox1", bt, 346, 65, 16, 119, 81, 17, "Static IP", "Static IP, only Station mode",
           "Tahoma", 11, false},
          {"Panel1", st, 346, 65, 2, 139, 340, 104, nullptr, nullptr, nullptr, 0, false},
          {"Label12", st, 348, 204, 23, 15, kAuto, kAuto, "IP:", nullptr, "Tahoma", 11, false},
          {"Label13", st, 348, 204, 23, 45, kAuto, kAuto, "Net mask:", nullptr, "Tahoma", 11,
           false},
          {"Label14", st, 348, 204, 23, 74, kAuto, kAuto, "Gate way:", nullptr, "Tahoma", 11,
           false},
          {"Edit8", ed, 348, 204, 90, 12, 175, 24, "", "Station mode Static IP", "Tahoma", 13,
           true},
          {"Edit9", ed, 348, 204, 90, 43, 175, 22, "255.255.255.0", "Station mode Subnet mask",
           "Tahoma", 11, false},
          {"Edit10", ed, 348, 204, 90, 72, 175, 22, "", "Station mode Gateway", "Tahoma", 11,
           false},
          {"Image2", bt, 348, 204, 303, 41, 24, 24, nullptr, nullptr, nullptr, 0, false},
          {"GroupBox5", bt, 0, 0, 345, 309, 348, 49, "WiFi Mode ", nullptr, "Tahoma", 12, true},
          {"RadioButton6", bt, 345, 309, 95, 20, 50, 17, "AP ", nullptr, "Tahoma", 11, false},
          {"RadioButton7", bt, 345, 309, 178, 20, 68, 17, "Station", nullptr, "Tahoma", 11, false},
          {"Image7", bt, 345, 309, 313, 15, 24, 24, nullptr, nullptr, nullptr, 0, false},
          {"GroupBox4", bt, 0, 0, 0, 187, 348, 60, "WEB", nullptr, "Tahoma", 13, true},
          {"Label9", st, 0, 187, 14, 25, kAuto, kAuto, "Login Key:", nullptr, "Tahoma", 11, false},
          {"Edit6", ed, 0, 187, 95, 24, 175, 22, "", nullptr, "Tahoma", 11, false},
          {"Image8", bt, 0, 187, 313, 22, 24, 24, nullptr, nullptr, nullptr, 0, false},
          {"GroupBox7", bt, 0, 0, 0, 234, 347, 59, "Modbus", nullptr, "Tahoma", 13, true},
          {"Label11", st, 0, 234, 16, 26, kAuto, kAuto, "Port:", nullptr, "Tahoma", 11, false},
          {"Edit7", ed, 0, 234, 95, 24, 98, 22, "", nullptr, "Tahoma", 11, false},
          {"Image1", bt, 0, 234, 313, 21, 24, 24, nullptr, nullptr, nullptr, 0, false},
          {"GroupBox6", bt, 0, 0, 0, 290, 347, 68, "Location", nullptr, "Tahoma", 13, true},
          {"Label10", st, 0, 290, 16, 26, kAuto, kAuto, "String:", nullptr, "Tahoma", 11, false},
          {"Edit5", ed, 0, 290, 95, 24, 202, 22, "", nullptr, "Tahoma", 11, false},
          {"Image9", bt, 0, 290, 313, 21, 24, 24, nullptr, nullptr, nullptr, 0, false},
          {"Image10", bt, 0, 0, 32, 380, 178, 29, nullptr, nullptr, nullptr, 0, false},
          {"Image4", bt, 0, 0, 258, 380, 178, 29, nullptr, nullptr, nullptr, 0, false},
          {"Image11", bt, 0, 0, 483, 380, 178, 29, nullptr, "Reboot", nullptr, 0, false},
          {"CGauge1", "msctls_progress32", 0, 0, 0, 414, 694, 9, nullptr, nullptr, nullptr, 0,
           false},
          {"StatusBar1", "msctls_statusbar32", 0, 0, 0, 423, 694, 19, nullptr, nullptr, "Tahoma",
           11, false},
          {"StatusBar2", "msctls_statusbar32", 0, 0, 0, 442, 694, 19, nullptr, nullptr, "Tahoma",
           11, false},
      });

  // Initial choices, disabled editors and masked keys.
  FormViewWin32 view(*w);
  for (const char* on : {"RadioButton1", "RadioButton5", "RadioButton7"}) {
    EXPECT_TRUE(view.Checked(on)) << on;
  }
  for (const char* off :
       {"RadioButton2", "RadioButton3", "RadioButton4", "RadioButton6", "CheckBox1"}) {
    EXPECT_FALSE(view.Checked(off)) << off;
  }
  EXPECT_FALSE(view.Enabled("Edit9"));
  EXPECT_FALSE(view.Enabled("Edit10"));
  EXPECT_TRUE(view.Enabled("Edit8"));
  for (const char* key : {"Edit2", "Edit4", "Edit6"}) {
    EXPECT_NE(SendMessageW(w->Find(key), EM_GETPASSWORDCHAR, 0, 0), 0) << key;
  }
  EXPECT_EQ(view.FontColor("Label4"), kRed);
  EXPECT_EQ(view.FontColor("Label5"), kNavy);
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
      {"Edit1", "Caf\xC3\xA9 <b>&amp;</b>"},
      {"Label4", "kVR-IO & co"},
      {"Label5", "\xE5\x80\x89\xE5\xBA\xAB"},
      {"CheckBox1", "Static IP"},
      {"RadioButton6", "AP "},
      {"GroupBox6", "Location"},
  };
  for (const auto& t : texts) {
    view.SetText(t.control, t.text);
    EXPECT_EQ(view.Text(t.control), t.text) << t.control;
    EXPECT_EQ(TextOf(w->Find(t.control)), t.text) << t.control;
  }
  EXPECT_EQ(view.Text("NoSuchControl"), "");

  // Radio buttons of one group exclude each other; other groups keep theirs.
  view.SetChecked("RadioButton4", true);
  EXPECT_TRUE(view.Checked("RadioButton4"));
  EXPECT_FALSE(view.Checked("RadioButton5"));
  EXPECT_FALSE(view.Checked("RadioButton3"));
  EXPECT_TRUE(view.Checked("RadioButton1"));
  EXPECT_TRUE(view.Checked("RadioButton7"));
  view.SetChecked("RadioButton4", false);
  EXPECT_FALSE(view.Checked("RadioButton4"));
  view.SetChecked("CheckBox1", true);
  EXPECT_EQ(SendMessageW(w->Find("CheckBox1"), BM_GETCHECK, 0, 0), BST_CHECKED);

  view.SetEnabled("Edit9", true);
  EXPECT_TRUE(view.Enabled("Edit9"));
  EXPECT_TRUE(IsWindowEnabled(w->Find("Edit9")));
  view.SetFontColor("Label15", kRssiPink);
  EXPECT_EQ(view.FontColor("Label15"), kRssiPink);

  // Status bar panels, as the control shows them; the simple text is kept apart.
  view.SetPanelText("StatusBar1", 0, "Connected\t192.168.1.20");
  view.SetPanelText("StatusBar1", 1, "RSSI");
  view.SetPanelText("StatusBar1", 5, "ignored");
  view.SetSimpleText("StatusBar2", "simple");
  EXPECT_EQ(view.PanelText("StatusBar1", 0), "Connected\t192.168.1.20");
  EXPECT_EQ(view.PanelText("StatusBar1", 1), "RSSI");
  EXPECT_EQ(view.PanelText("StatusBar1", 5), "");
  for (const char* text : {"RSSI", "IP: 192.168.1.31", "FW: V0A.0F"}) {
    view.SetPanelText("StatusBar1", 1, text);
    wchar_t shown[64] = {};
    SendMessageW(w->Find("StatusBar1"), SB_GETTEXTW, 1, reinterpret_cast<LPARAM>(shown));
    EXPECT_EQ(WideToUtf8(shown), text);
  }
  EXPECT_EQ(w->SimpleText("StatusBar2"), "simple");
  EXPECT_EQ(SendMessageW(w->Find("StatusBar1"), SB_GETPARTS, 0, 0), 2);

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
    view.SetGaugeMax("CGauge1", g.max);
    view.SetGaugePos("CGauge1", g.pos);
    EXPECT_EQ(SendMessageW(w->Find("CGauge1"), PBM_GETPOS, 0, 0), g.shown) << g.max << " " << g.pos;
  }
  view.SetGaugeColor("CGauge1", kPurple);
  EXPECT_EQ(w->TextColor("CGauge1"), kPurple);
}

TEST(Win32Windows, ComboAndGridBehaveAsTheLogicExpects) {
  auto w = BuildForm3();
  FormViewWin32 view(*w);
  view.SetItems("ComboBox1", {"Ethernet 192.168.1.10", "Wi-Fi 10.0.0.5"});
  EXPECT_EQ(view.Items("ComboBox1"),
            (std::vector<std::string>{"Ethernet 192.168.1.10", "Wi-Fi 10.0.0.5"}));
  EXPECT_EQ(SendMessageW(w->Find("ComboBox1"), CB_GETCOUNT, 0, 0), 2);
  struct {
    const char* text;
    int index;
  } const choices[] = {
      {"Wi-Fi 10.0.0.5", 1},  {"Ethernet 192.168.1.10", 0},
      {"wi-fi 10.0.0.5", -1},  // an item's text in another case is not a choice
      {"typed", -1},          {"", -1},
  };
  for (const auto& c : choices) {
    view.SetText("ComboBox1", c.text);
    EXPECT_EQ(view.Text("ComboBox1"), c.text);
    EXPECT_EQ(view.ItemIndex("ComboBox1"), c.index) << c.text;
  }

  // Rows grow and shrink; cells outside are ignored; the header row stays.
  view.SetRowCount("StringGrid1", 40);
  EXPECT_EQ(view.RowCount("StringGrid1"), 40);
  EXPECT_EQ(ListView_GetItemCount(w->Find("StringGrid1")), 39);
  view.SetCell("StringGrid1", 0, 39, "192.168.1.99");
  EXPECT_EQ(view.Cell("StringGrid1", 0, 39), "192.168.1.99");
  view.SetCell("StringGrid1", 4, 1, "out");
  view.SetCell("StringGrid1", 0, 40, "out");
  EXPECT_EQ(view.Cell("StringGrid1", 4, 1), "");
  EXPECT_EQ(view.Cell("StringGrid1", 0, 40), "");
  // The list view shows the cell's text.
  wchar_t text[32] = {};
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = text;
  item.cchTextMax = 32;
  SendMessageW(w->Find("StringGrid1"), LVM_GETITEMTEXTW, 38, reinterpret_cast<LPARAM>(&item));
  EXPECT_EQ(WideToUtf8(text), "192.168.1.99");
  view.SetRowCount("StringGrid1", 0);
  EXPECT_EQ(view.RowCount("StringGrid1"), 1);
  view.SetRowCount("StringGrid1", 5);
  EXPECT_EQ(view.Cell("StringGrid1", 0, 1), "");

  // A click makes a device cell current.
  w->SetCurrentCell("StringGrid1", 3, 2);
  EXPECT_EQ(view.CurrentCol("StringGrid1"), 3);
  EXPECT_EQ(view.CurrentRow("StringGrid1"), 2);
  w->SetCurrentCell("StringGrid1", 0, 0);  // the header row never becomes current
  EXPECT_EQ(view.CurrentRow("StringGrid1"), 2);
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
  HWND grid = w->Find("StringGrid1");
  const char* headers[] = {"IP Address", "Device Type", "Location/Locator", "Setup"};
  for (int c = 0; c < 4; ++c) w->SetCell("StringGrid1", c, 0, headers[c]);
  w->SetCell("StringGrid1", 0, 1, "10.7.0.1");
  w->SetCell("StringGrid1", 1, 1, "kVR-M410[4DI/3DO]");
  w->SetCell("StringGrid1", 2, 1, "Hall");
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
  for (const char* bar : {"StatusBar1", "StatusBar2"}) {
    const Shot shot = Capture(w->Find(bar));
    // Inside the first panel, where no text is.
    EXPECT_EQ(shot.At(150, shot.height / 2), RGB(255, 255, 255)) << bar;
  }
  FormViewWin32 view(*w);
  view.SetGaugeMax("CGauge1", 1000);
  view.SetGaugePos("CGauge1", 500);
  view.SetGaugeColor("CGauge1", kRed);
  const Shot gauge = Capture(w->Find("CGauge1"));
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
  HWND button = w->Find("Image10");
  SetFocus(w->Find("Edit1"));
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
    GetWindowRect(w->Find("StatusBar2"), &r);
    EXPECT_EQ(r.right - r.left, s.width);
    EXPECT_EQ(PlaceIn(w->Find("Edit2"), w->Handle()).left, s.edit2_x);
    EXPECT_EQ(FontOf(w->Find("Edit2")).lfHeight, -MulDiv(11, s.dpi, 96));
    EXPECT_EQ(ListView_GetColumnWidth(w->Find("StringGrid1"), 1), MulDiv(167, s.dpi, 96));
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
  const std::vector<std::string> memo = Lines(TextOf(w.Find("Memo1")));
  ASSERT_GE(memo.size(), 2u);
  EXPECT_EQ(memo[0], "Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)");
  EXPECT_EQ(memo[1], "Run in 64bit mode");
  const std::vector<std::string> mirrored = Lines(copy.str());
  ASSERT_GE(mirrored.size(), 2u);
  EXPECT_EQ(mirrored[0], "[Form3] Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)");
  EXPECT_EQ(mirrored[1], "[Form3] Run in 64bit mode");
  EXPECT_EQ(app.Session().OsVersionCode, 61);
  // The adapter is listed and chosen; the grid has its header row.
  const std::vector<std::string> items = w.Items("ComboBox1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].find("192.168.7.20"), std::string::npos) << items[0];
  EXPECT_EQ(w.Cell("StringGrid1", 0, 0), "IP Address");
  EXPECT_EQ(w.Cell("StringGrid1", 3, 0), "Setup");
  EXPECT_EQ(app.Session().LocalIp, "192.168.7.20");
}

TEST(Win32Application, HostLineComesFromTheRealWindowsVersion) {
  std::ostringstream copy;
  LogMirror mirror(copy);
  ApplicationWin32 app(TestPlatform(MakeOsFactsSource()), &mirror);
  const std::vector<std::string> memo = Lines(TextOf(app.ScannerWindow().Find("Memo1")));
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
