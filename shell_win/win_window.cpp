#include "shell_win/win_window.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>

#include "runtime/text_win.h"

namespace kvr {

struct WinWindow::Control {
  WinControlDesc desc;
  HWND hwnd = nullptr;
  int id = 0;
  std::function<void()> on_click;
  std::function<void()> on_change;
  std::function<void()> on_double_click;
  std::function<void()> on_enter;
  std::function<void(int)> on_header_click;
  std::function<void(int, POINT)> on_context_menu;
  std::function<void()> on_copy;  // Ctrl+C while the control has the focus
  std::function<std::string(int, int)> hint_source;
  std::string shown_hint;  // what the control's tool says now
  bool has_tool = false;
  WNDPROC base_proc = nullptr;         // the control's own procedure, once subclassed
  WNDPROC header_base_proc = nullptr;  // a grid's header control's own procedure
  WinWindow* owner = nullptr;
  Rgb text_color{0, 0, 0};
  // Status bars.
  std::vector<std::string> panel_texts;
  std::string simple_text;
  // Grid: rows of cells, row 0 shown in the header.
  std::vector<std::vector<std::string>> cells;
  int current_col = 1;
  int current_row = 1;
  HIMAGELIST row_sizer = nullptr;
  // Gauge.
  int64_t gauge_max = 100;
  int64_t gauge_pos = 0;
  // Picture.
  HBITMAP bitmap = nullptr;
  // Combo box items as set (the control's own list compares without case).
  std::vector<std::string> items;
};

namespace {

constexpr wchar_t kClassName[] = L"KvrLayoutWindow";
constexpr int kRadioRange = 1000;  // gauges draw 0..this
constexpr size_t kMemoLimit = 1u << 20;

COLORREF Ref(Rgb c) {
  return RGB(c.r, c.g, c.b);
}

Rgb FromRef(COLORREF c) {
  return {GetRValue(c), GetGValue(c), GetBValue(c)};
}

std::wstring W(std::string_view s) {
  return Utf8ToWide(s);
}

std::string WindowText(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring buffer(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, buffer.data(), n + 1);
  buffer.resize(static_cast<size_t>(std::max(got, 0)));
  return WideToUtf8(buffer);
}

// The grid cell under `client` (the list view's pixels), row 1 being the first item; false over
// no item.
bool CellAt(HWND grid, POINT client, int* col, int* row) {
  LVHITTESTINFO hit{};
  hit.pt = client;
  if (ListView_SubItemHitTest(grid, &hit) < 0 || hit.iItem < 0) return false;
  *col = hit.iSubItem;
  *row = hit.iItem + 1;
  return true;
}

using DpiForWindowFn = UINT(WINAPI*)(HWND);

int SystemDpi(HWND hwnd) {
  static const auto get_dpi = reinterpret_cast<DpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get_dpi && hwnd) {
    const UINT dpi = get_dpi(hwnd);
    if (dpi > 0) return static_cast<int>(dpi);
  }
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi : 96;
}

void RegisterClassOnce() {
  static bool done = false;
  if (done) return;
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_PROGRESS_CLASS |
                                           ICC_STANDARD_CLASSES | ICC_TAB_CLASSES};
  InitCommonControlsEx(&icc);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &DefWindowProcW;  // replaced per window once its object is attached
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), L"APP_ICON");
  wc.hIconSm = wc.hIcon;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  done = true;
}

DWORD FrameStyle(bool maximize_box) {
  // No WS_CLIPCHILDREN: the window's background also fills the inside of its group boxes, which
  // paint only their frames.
  DWORD s = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (maximize_box) s |= WS_MAXIMIZEBOX;
  return s;
}

using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

RECT FrameFor(int client_w, int client_h, DWORD style, int dpi) {
  RECT r{0, 0, client_w, client_h};
  static const auto adjust = reinterpret_cast<AdjustForDpiFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  if (adjust) {
    adjust(&r, style, FALSE, 0, static_cast<UINT>(dpi));
  } else {
    AdjustWindowRectEx(&r, style, FALSE, 0);
  }
  return r;
}

}  // namespace

void EnablePerMonitorDpiAwareness() {
  using ContextFn = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (auto set_context = reinterpret_cast<ContextFn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, then the first version.
    if (set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return;
    if (set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-3)))) return;
  }
  using AwareFn = BOOL(WINAPI*)();
  if (auto set_aware = reinterpret_cast<AwareFn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")))) {
    set_aware();
  }
}

WinWindow::WinWindow(Style style) : style_(std::move(style)) {
  RegisterClassOnce();
  const DWORD frame = FrameStyle(style_.maximize_box);
  hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, W(style_.caption).c_str(), frame,
                          CW_USEDEFAULT, CW_USEDEFAULT, style_.client_width, style_.client_height,
                          style_.owner, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd_) throw std::runtime_error("cannot create a window: " + WinErrorText(GetLastError()));
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WinWindow::Proc));
  dpi_ = SystemDpi(hwnd_);
  const RECT r = FrameFor(Scale(style_.client_width), Scale(style_.client_height), frame, dpi_);
  SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
}

WinWindow::~WinWindow() {
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  for (auto& c : controls_) {
    if (c->bitmap) DeleteObject(c->bitmap);
    if (c->row_sizer) ImageList_Destroy(c->row_sizer);
  }
  for (auto& [desc, font] : fonts_) DeleteObject(font);
  for (auto& [color, brush] : brushes_) DeleteObject(brush);
}

int WinWindow::Scale(int v) const {
  return MulDiv(v, dpi_, 96);
}

HFONT WinWindow::FontFor(const WinFont& font) {
  WinFont key = font;
  key.pixel_size = Scale(font.pixel_size);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return it->second;
  HFONT f = CreateFontW(-key.pixel_size, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                        FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                        CLEARTYPE_QUALITY, DEFAULT_PITCH, W(font.family).c_str());
  fonts_[key] = f;
  return f;
}

HBRUSH WinWindow::BrushFor(Rgb color) {
  const uint32_t key = (uint32_t{color.r} << 16) | (uint32_t{color.g} << 8) | color.b;
  auto it = brushes_.find(key);
  if (it != brushes_.end()) return it->second;
  HBRUSH b = CreateSolidBrush(Ref(color));
  brushes_[key] = b;
  return b;
}

void WinWindow::Add(WinControlDesc desc) {
  auto c = std::make_unique<Control>();
  c->desc = std::move(desc);
  c->id = next_id_++;
  if (c->desc.text_color) c->text_color = *c->desc.text_color;
  const std::wstring text = W(c->desc.text);
  const wchar_t* cls = L"STATIC";
  DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
  DWORD ex = 0;
  switch (c->desc.kind) {
    case WinControlKind::kLabel:
      style |= SS_NOPREFIX | SS_LEFT | SS_NOTIFY;
      break;
    case WinControlKind::kPanel:
      style |= SS_NOPREFIX;
      ex |= WS_EX_WINDOWEDGE | WS_EX_DLGMODALFRAME;
      break;
    case WinControlKind::kEdit:
    case WinControlKind::kKeyEdit:
      cls = L"EDIT";
      style |= WS_TABSTOP | ES_AUTOHSCROLL;
      if (c->desc.kind == WinControlKind::kKeyEdit) style |= ES_PASSWORD;
      ex |= WS_EX_CLIENTEDGE;
      break;
    case WinControlKind::kCombo:
      cls = L"COMBOBOX";
      style |= WS_TABSTOP | CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL;
      break;
    case WinControlKind::kButton:
    case WinControlKind::kPicture:
      cls = L"BUTTON";
      style |= BS_OWNERDRAW;
      break;
    case WinControlKind::kRadio:
      cls = L"BUTTON";
      style |= WS_TABSTOP | BS_RADIOBUTTON;
      break;
    case WinControlKind::kCheck:
      cls = L"BUTTON";
      style |= WS_TABSTOP | BS_AUTOCHECKBOX;
      break;
    case WinControlKind::kGroup:
      cls = L"BUTTON";
      style |= BS_GROUPBOX;
      break;
    case WinControlKind::kGrid:
      cls = WC_LISTVIEWW;
      style |= WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_SINGLESEL | LVS_SHOWSELALWAYS;
      ex |= WS_EX_CLIENTEDGE;
      break;
    case WinControlKind::kStatusBar:
      cls = STATUSCLASSNAMEW;
      style |= CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NODIVIDER;
      break;
    case WinControlKind::kGauge:
      cls = PROGRESS_CLASSW;
      style |= PBS_SMOOTH;
      break;
    case WinControlKind::kMemo:
      cls = L"EDIT";
      style = WS_CHILD | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL |
              ES_AUTOVSCROLL;  // hidden
      break;
  }
  const bool has_caption = c->desc.kind != WinControlKind::kGrid &&
                           c->desc.kind != WinControlKind::kGauge &&
                           c->desc.kind != WinControlKind::kStatusBar;
  c->hwnd = CreateWindowExW(ex, cls, has_caption ? text.c_str() : L"", style, 0, 0, 10, 10, hwnd_,
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(c->id)),
                            GetModuleHandleW(nullptr), nullptr);
  if (!c->hwnd) {
    throw std::runtime_error("cannot create control " + c->desc.name + ": " +
                             WinErrorText(GetLastError()));
  }
  // Later controls lie over earlier ones.
  SetWindowPos(c->hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (!c->desc.enabled) EnableWindow(c->hwnd, FALSE);

  switch (c->desc.kind) {
    case WinControlKind::kRadio:
    case WinControlKind::kCheck:
      SendMessageW(c->hwnd, BM_SETCHECK, c->desc.checked ? BST_CHECKED : BST_UNCHECKED, 0);
      break;
    case WinControlKind::kGrid: {
      ListView_SetExtendedListViewStyle(c->hwnd, LVS_EX_GRIDLINES | LVS_EX_DOUBLEBUFFER);
      for (size_t i = 0; i < c->desc.columns.size(); ++i) {
        LVCOLUMNW col{};
        col.mask = LVCF_WIDTH | LVCF_TEXT | LVCF_FMT;
        col.fmt = LVCFMT_CENTER;
        col.cx = c->desc.columns[i];
        col.pszText = const_cast<wchar_t*>(L"");
        // The first column of a list view is always left-aligned; an empty zero column is not
        // used, so every layout column can be centred.
        SendMessageW(c->hwnd, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&col));
      }
      c->cells.assign(1, std::vector<std::string>(c->desc.columns.size()));
      WatchHeader(*c);
      break;
    }
    case WinControlKind::kStatusBar:
      c->panel_texts.assign(c->desc.panels.size(), "");
      if (c->desc.background) {
        // A themed status bar ignores its background colour: its panels are painted over by
        // PaintStatusPanels as well.
        SendMessageW(c->hwnd, SB_SETBKCOLOR, 0, static_cast<LPARAM>(Ref(*c->desc.background)));
        Subclass(*c);
      }
      break;
    case WinControlKind::kGauge:
      SendMessageW(c->hwnd, PBM_SETRANGE32, 0, kRadioRange);
      // No border; the bar and its percentage are drawn by PaintGauge.
      SetWindowLongPtrW(c->hwnd, GWL_EXSTYLE,
                        GetWindowLongPtrW(c->hwnd, GWL_EXSTYLE) &
                            ~static_cast<LONG_PTR>(WS_EX_STATICEDGE | WS_EX_CLIENTEDGE));
      SetWindowLongPtrW(c->hwnd, GWL_STYLE,
                        GetWindowLongPtrW(c->hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_BORDER));
      SetWindowPos(c->hwnd, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
      Subclass(*c);
      break;
    case WinControlKind::kMemo:
      SendMessageW(c->hwnd, EM_SETLIMITTEXT, 0, 0);
      break;
    case WinControlKind::kButton:
    case WinControlKind::kPicture:
      if (!c->desc.picture.empty()) {
        c->bitmap =
            static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr), W(c->desc.picture).c_str(),
                                            IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
      }
      break;
    default:
      break;
  }
  c->owner = this;
  if (!c->desc.hint.empty() && tooltip_) {
    AddTool(c->hwnd, c->desc.hint);
    c->has_tool = true;
    c->shown_hint = c->desc.hint;
    // The combo box's edit takes the mouse over most of the control.
    if (c->desc.kind == WinControlKind::kCombo) {
      if (HWND edit = FindWindowExW(c->hwnd, nullptr, L"EDIT", nullptr)) {
        AddTool(edit, c->desc.hint);
      }
    }
  }
  controls_.push_back(std::move(c));
}

void WinWindow::AddTool(HWND target, const std::string& text) {
  const std::wstring hint = W(text);
  TOOLINFOW ti{};
  ti.cbSize = sizeof ti;
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = hwnd_;
  ti.uId = reinterpret_cast<UINT_PTR>(target);
  ti.lpszText = const_cast<wchar_t*>(hint.c_str());
  SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
}

void WinWindow::Finish() {
  ApplyDpi(dpi_);
}

void WinWindow::ApplyDpi(int dpi) {
  dpi_ = dpi > 0 ? dpi : 96;
  for (auto& c : controls_) Place(*c);
}

void WinWindow::Place(Control& c) {
  SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(c.desc.font)), FALSE);
  const RECT& p = c.desc.place;
  int height = Scale(p.bottom - p.top);
  if (c.desc.kind == WinControlKind::kCombo) height = Scale(200);  // with its list dropped down
  SetWindowPos(c.hwnd, nullptr, Scale(p.left), Scale(p.top), Scale(p.right - p.left), height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  switch (c.desc.kind) {
    case WinControlKind::kLabel:
      if (c.desc.auto_size) FitLabel(c);
      break;
    case WinControlKind::kStatusBar: {
      std::vector<int> edges;
      int x = 0;
      for (size_t i = 0; i < c.desc.panels.size(); ++i) {
        x += Scale(c.desc.panels[i]);
        edges.push_back(i + 1 == c.desc.panels.size() ? -1 : x);
      }
      SendMessageW(c.hwnd, SB_SETPARTS, edges.size(), reinterpret_cast<LPARAM>(edges.data()));
      SendMessageW(c.hwnd, SB_SETMINHEIGHT, static_cast<WPARAM>(height), 0);
      for (size_t i = 0; i < c.panel_texts.size(); ++i) {
        SendMessageW(c.hwnd, SB_SETTEXTW, i, reinterpret_cast<LPARAM>(W(c.panel_texts[i]).c_str()));
      }
      break;
    }
    case WinControlKind::kGrid: {
      for (size_t i = 0; i < c.desc.columns.size(); ++i) {
        ListView_SetColumnWidth(c.hwnd, static_cast<int>(i), Scale(c.desc.columns[i]));
      }
      // A small image list sets the height of the rows; the grid line below a row adds one.
      if (c.row_sizer) ImageList_Destroy(c.row_sizer);
      c.row_sizer = ImageList_Create(1, std::max(Scale(c.desc.row_height) - 1, 1), ILC_COLOR, 1, 0);
      ListView_SetImageList(c.hwnd, c.row_sizer, LVSIL_SMALL);
      break;
    }
    default:
      break;
  }
}

void WinWindow::FitLabel(Control& c) {
  HDC dc = GetDC(c.hwnd);
  HGDIOBJ old = SelectObject(dc, FontFor(c.desc.font));
  const std::wstring text = W(WindowText(c.hwnd));
  SIZE size{0, 0};
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  if (!text.empty()) GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(c.hwnd, dc);
  SetWindowPos(c.hwnd, nullptr, 0, 0, std::max<LONG>(size.cx, 1), tm.tmHeight,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(hwnd_, nullptr, TRUE);
}

WinWindow::Control* WinWindow::Get(std::string_view name) const {
  for (const auto& c : controls_) {
    if (c->desc.name == name) return c.get();
  }
  return nullptr;
}

WinWindow::Control* WinWindow::ById(int id) const {
  for (const auto& c : controls_) {
    if (c->id == id) return c.get();
  }
  return nullptr;
}

HWND WinWindow::Find(std::string_view name) const {
  const Control* c = Get(name);
  return c ? c->hwnd : nullptr;
}

WinControlKind WinWindow::KindOf(std::string_view name) const {
  const Control* c = Get(name);
  return c ? c->desc.kind : WinControlKind::kLabel;
}

std::vector<std::string> WinWindow::ControlNames() const {
  std::vector<std::string> names;
  for (const auto& c : controls_) names.push_back(c->desc.name);
  return names;
}

void WinWindow::OnClick(std::string_view name, std::function<void()> handler) {
  if (Control* c = Get(name)) c->on_click = std::move(handler);
}

void WinWindow::OnChange(std::string_view name, std::function<void()> handler) {
  if (Control* c = Get(name)) c->on_change = std::move(handler);
}

void WinWindow::OnDoubleClick(std::string_view grid, std::function<void()> handler) {
  if (Control* c = Get(grid)) c->on_double_click = std::move(handler);
}

void WinWindow::OnCopy(std::string_view name, std::function<void()> handler) {
  Control* c = Get(name);
  if (!c) return;
  c->on_copy = std::move(handler);
  Subclass(*c);
}

void WinWindow::OnHeaderClick(std::string_view grid, std::function<void(int col)> handler) {
  if (Control* c = Get(grid)) c->on_header_click = std::move(handler);
}

void WinWindow::OnContextMenu(std::string_view grid,
                              std::function<void(int row, POINT screen)> handler) {
  if (Control* c = Get(grid)) c->on_context_menu = std::move(handler);
}

void WinWindow::OnEnter(std::string_view name, std::function<void()> handler) {
  if (Control* c = Get(name)) c->on_enter = std::move(handler);
}

void WinWindow::SetHintSource(std::string_view name,
                              std::function<std::string(int col, int row)> source) {
  Control* c = Get(name);
  if (!c) return;
  c->hint_source = std::move(source);
  if (!c->has_tool && tooltip_) {
    c->shown_hint = c->desc.hint;
    AddTool(c->hwnd, c->shown_hint);
    c->has_tool = true;
  }
  if (c->hint_source) Subclass(*c);
}

std::string WinWindow::ShownHint(std::string_view name) const {
  const Control* c = Get(name);
  return c ? c->shown_hint : std::string();
}

void WinWindow::MouseMovedTo(std::string_view name, POINT client) {
  if (Control* c = Get(name)) UpdateHint(*c, client);
}

void WinWindow::UpdateHint(Control& c, POINT client) {
  if (!c.hint_source) return;
  int col = -1;
  int row = -1;
  if (c.desc.kind == WinControlKind::kGrid) CellAt(c.hwnd, client, &col, &row);  // -1 off cells
  std::string text = c.hint_source(col, row);
  if (text.empty()) text = c.desc.hint;
  if (text == c.shown_hint) return;
  c.shown_hint = text;
  // The tip in view goes, so that the next one shows the new text.
  SendMessageW(tooltip_, TTM_POP, 0, 0);
  const std::wstring wide = W(text);
  TOOLINFOW ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = hwnd_;
  ti.uId = reinterpret_cast<UINT_PTR>(c.hwnd);
  ti.lpszText = const_cast<wchar_t*>(wide.c_str());
  SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
}

void WinWindow::Subclass(Control& c) {
  if (c.base_proc) return;
  SetPropW(c.hwnd, L"KvrControl", &c);
  c.base_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(c.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WinWindow::ControlProc)));
}

void WinWindow::WatchHeader(Control& c) {
  HWND header = ListView_GetHeader(c.hwnd);
  if (!header || c.header_base_proc) return;
  SetPropW(header, L"KvrHeaderOf", &c);
  c.header_base_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(header, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WinWindow::HeaderProc)));
}

LRESULT CALLBACK WinWindow::HeaderProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* c = static_cast<Control*>(GetPropW(hwnd, L"KvrHeaderOf"));
  if (!c || !c->header_base_proc) return DefWindowProcW(hwnd, msg, wp, lp);
  const WNDPROC base = c->header_base_proc;
  if (msg == WM_NCDESTROY) {
    RemovePropW(hwnd, L"KvrHeaderOf");
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(base));
    c->header_base_proc = nullptr;
    return CallWindowProcW(base, hwnd, msg, wp, lp);
  }
  const LRESULT result = CallWindowProcW(base, hwnd, msg, wp, lp);
  if (msg == WM_PAINT && c->owner) c->owner->PaintHeaderCells(*c, hwnd);
  // A double-click on the header row is the grid's double-click: the current cell stays as it
  // was and the action applies to it.
  if (msg == WM_LBUTTONDBLCLK && c->on_double_click) c->on_double_click();
  return result;
}

LRESULT CALLBACK WinWindow::ControlProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* c = static_cast<Control*>(GetPropW(hwnd, L"KvrControl"));
  if (!c || !c->base_proc) return DefWindowProcW(hwnd, msg, wp, lp);
  const WNDPROC base = c->base_proc;
  if (c->desc.kind == WinControlKind::kGauge && c->owner) {
    if (msg == WM_ERASEBKGND) return 1;
    if (msg == WM_PAINT) {
      PAINTSTRUCT ps{};
      HDC dc = BeginPaint(hwnd, &ps);
      c->owner->PaintGauge(*c, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
  }
  if (c->desc.kind == WinControlKind::kStatusBar && c->desc.background && msg == WM_PAINT) {
    const LRESULT painted = CallWindowProcW(base, hwnd, msg, wp, lp);
    if (c->owner) c->owner->PaintStatusPanels(*c);
    return painted;
  }
  if (msg == WM_KEYDOWN && wp == 'C' && (GetKeyState(VK_CONTROL) & 0x8000) && c->on_copy) {
    c->on_copy();
    return 0;
  }
  if (msg == WM_MOUSEMOVE && c->owner) {
    c->owner->UpdateHint(*c, POINT{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))});
  } else if (msg == WM_NCDESTROY) {
    RemovePropW(hwnd, L"KvrControl");
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(base));
    c->base_proc = nullptr;
  }
  return CallWindowProcW(base, hwnd, msg, wp, lp);
}

namespace {

bool Overlap(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whether `a` lies above its sibling `b`.
bool IsAbove(HWND a, HWND b) {
  for (HWND h = GetWindow(a, GW_HWNDNEXT); h; h = GetWindow(h, GW_HWNDNEXT)) {
    if (h == b) return true;
  }
  return false;
}

}  // namespace

void WinWindow::SetTabOrder(const std::vector<std::string>& names) {
  std::vector<Control*> order;
  for (const std::string& name : names) {
    if (Control* c = Get(name)) order.push_back(c);
  }
  // Others that lie over one of them where they overlap, lowest first.
  std::vector<HWND> over;
  for (HWND h = GetWindow(hwnd_, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
    Control* c = ById(GetDlgCtrlID(h));
    if (!c || c->hwnd != h || std::find(order.begin(), order.end(), c) != order.end()) continue;
    for (Control* t : order) {
      if (IsAbove(c->hwnd, t->hwnd) && Overlap(c->desc.place, t->desc.place)) {
        over.insert(over.begin(), c->hwnd);
        break;
      }
    }
  }
  HWND after = HWND_TOP;
  for (Control* c : order) {
    SetWindowLongPtrW(c->hwnd, GWL_STYLE, GetWindowLongPtrW(c->hwnd, GWL_STYLE) | WS_TABSTOP);
    SetWindowPos(c->hwnd, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = c->hwnd;
  }
  for (HWND h : over) {
    SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

bool WinWindow::EnterPressed() {
  const HWND focus = GetFocus();
  for (auto& c : controls_) {
    if (c->on_enter && (c->hwnd == focus || IsChild(c->hwnd, focus))) {
      c->on_enter();
      return true;
    }
  }
  return false;
}

LRESULT WinWindow::OnContextMenuMessage(HWND from, LPARAM lp) {
  Control* c = ById(GetDlgCtrlID(from));
  if (!c || c->hwnd != from || !c->on_context_menu) {
    return DefWindowProcW(hwnd_, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(from), lp);
  }
  POINT screen{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  int row = 0;
  if (lp == -1) {
    // From the keyboard: the current row, at its place.
    row = c->current_row < static_cast<int>(c->cells.size()) ? c->current_row : 0;
    RECT r{};
    r.left = LVIR_BOUNDS;
    if (row < 1 || !SendMessageW(c->hwnd, LVM_GETITEMRECT, static_cast<WPARAM>(row - 1),
                                 reinterpret_cast<LPARAM>(&r))) {
      r = RECT{0, 0, 0, 0};
    }
    screen = POINT{r.left + Scale(8), r.top + Scale(8)};
    ClientToScreen(c->hwnd, &screen);
  } else {
    POINT client = screen;
    ScreenToClient(c->hwnd, &client);
    int col = 0;
    if (!CellAt(c->hwnd, client, &col, &row)) row = 0;
  }
  c->on_context_menu(row, screen);
  return 0;
}

std::string WinWindow::Text(std::string_view name) const {
  const Control* c = Get(name);
  if (!c) return {};
  return WindowText(c->hwnd);
}

void WinWindow::SetText(std::string_view name, std::string_view text) {
  Control* c = Get(name);
  if (!c) return;
  if (c->desc.kind == WinControlKind::kCombo) {
    // Setting the text of an item selects that item, as a typed match would.
    const auto it = std::find(c->items.begin(), c->items.end(), text);
    SendMessageW(
        c->hwnd, CB_SETCURSEL,
        it == c->items.end() ? static_cast<WPARAM>(-1) : static_cast<WPARAM>(it - c->items.begin()),
        0);
  }
  SetWindowTextW(c->hwnd, W(text).c_str());
  if (c->desc.kind == WinControlKind::kLabel && c->desc.auto_size) FitLabel(*c);
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

void WinWindow::SetTextColor(std::string_view name, Rgb color) {
  Control* c = Get(name);
  if (!c) return;
  c->text_color = color;
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

Rgb WinWindow::TextColor(std::string_view name) const {
  const Control* c = Get(name);
  return c ? c->text_color : Rgb{};
}

bool WinWindow::Checked(std::string_view name) const {
  const Control* c = Get(name);
  return c && SendMessageW(c->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void WinWindow::SetChecked(std::string_view name, bool checked) {
  Control* c = Get(name);
  if (!c) return;
  if (checked && c->desc.kind == WinControlKind::kRadio) {
    for (auto& other : controls_) {
      if (other.get() != c && other->desc.kind == WinControlKind::kRadio &&
          other->desc.radio_group == c->desc.radio_group) {
        SendMessageW(other->hwnd, BM_SETCHECK, BST_UNCHECKED, 0);
      }
    }
  }
  SendMessageW(c->hwnd, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

std::string WinWindow::PanelText(std::string_view bar, int panel) const {
  const Control* c = Get(bar);
  if (!c || panel < 0 || panel >= static_cast<int>(c->panel_texts.size())) return {};
  return c->panel_texts[static_cast<size_t>(panel)];
}

void WinWindow::SetPanelText(std::string_view bar, int panel, std::string_view text) {
  Control* c = Get(bar);
  if (!c || panel < 0 || panel >= static_cast<int>(c->panel_texts.size())) return;
  c->panel_texts[static_cast<size_t>(panel)] = std::string(text);
  // SBT_NOTABPARSING: a tab in the text is text, not alignment.
  SendMessageW(c->hwnd, SB_SETTEXTW, static_cast<WPARAM>(panel) | SBT_NOTABPARSING,
               reinterpret_cast<LPARAM>(W(text).c_str()));
}

void WinWindow::SetSimpleText(std::string_view bar, std::string_view text) {
  // Kept, but not shown while the bar shows panels.
  if (Control* c = Get(bar)) c->simple_text = std::string(text);
}

std::string WinWindow::SimpleText(std::string_view bar) const {
  const Control* c = Get(bar);
  return c ? c->simple_text : std::string();
}

void WinWindow::SetItems(std::string_view combo, const std::vector<std::string>& items) {
  Control* c = Get(combo);
  if (!c) return;
  const std::string text = WindowText(c->hwnd);
  SendMessageW(c->hwnd, CB_RESETCONTENT, 0, 0);
  for (const std::string& item : items) {
    SendMessageW(c->hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(W(item).c_str()));
  }
  c->items = items;
  SetWindowTextW(c->hwnd, W(text).c_str());
}

void WinWindow::ChooseItem(std::string_view combo, int index) {
  Control* c = Get(combo);
  if (!c || index < 0 || static_cast<size_t>(index) >= c->items.size()) return;
  SendMessageW(c->hwnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  SetWindowTextW(c->hwnd, W(c->items[static_cast<size_t>(index)]).c_str());
}

std::vector<std::string> WinWindow::Items(std::string_view combo) const {
  const Control* c = Get(combo);
  return c ? c->items : std::vector<std::string>{};
}

int WinWindow::ItemIndex(std::string_view combo) const {
  const Control* c = Get(combo);
  if (!c) return -1;
  // Only a text that is an item's (case and all) counts as chosen.
  const std::string text = WindowText(c->hwnd);
  const auto current = SendMessageW(c->hwnd, CB_GETCURSEL, 0, 0);
  if (current >= 0 && static_cast<size_t>(current) < c->items.size() &&
      c->items[static_cast<size_t>(current)] == text) {
    return static_cast<int>(current);
  }
  const auto it = std::find(c->items.begin(), c->items.end(), text);
  return it == c->items.end() ? -1 : static_cast<int>(it - c->items.begin());
}

int WinWindow::RowCount(std::string_view grid) const {
  const Control* c = Get(grid);
  return c ? static_cast<int>(c->cells.size()) : 0;
}

void WinWindow::SetRowCount(std::string_view grid, int rows) {
  Control* c = Get(grid);
  if (!c) return;
  rows = std::max(rows, 1);  // the header row stays
  c->cells.resize(static_cast<size_t>(rows), std::vector<std::string>(c->desc.columns.size()));
  ListView_SetItemCountEx(c->hwnd, rows - 1, LVSICF_NOSCROLL);
  c->current_row = std::clamp(c->current_row, 1, std::max(rows - 1, 1));
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

std::string WinWindow::Cell(std::string_view grid, int col, int row) const {
  const Control* c = Get(grid);
  if (!c || row < 0 || row >= static_cast<int>(c->cells.size()) || col < 0 ||
      col >= static_cast<int>(c->desc.columns.size())) {
    return {};
  }
  return c->cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

void WinWindow::SetCell(std::string_view grid, int col, int row, std::string_view text) {
  Control* c = Get(grid);
  if (!c || row < 0 || row >= static_cast<int>(c->cells.size()) || col < 0 ||
      col >= static_cast<int>(c->desc.columns.size())) {
    return;
  }
  c->cells[static_cast<size_t>(row)][static_cast<size_t>(col)] = std::string(text);
  if (row == 0) {
    SyncGridHeader(*c);
  } else {
    ListView_RedrawItems(c->hwnd, row - 1, row - 1);
  }
}

void WinWindow::SyncGridHeader(Control& c) {
  // Set on the header control itself: the list view keeps its first column left-aligned and may
  // reset a column's format when only its text is set. Every header text is centred.
  HWND header = ListView_GetHeader(c.hwnd);
  for (size_t i = 0; i < c.desc.columns.size(); ++i) {
    std::wstring text = W(c.cells[0][i]);
    HDITEMW item{};
    item.mask = HDI_TEXT | HDI_FORMAT;
    item.fmt = HDF_STRING | HDF_CENTER;
    item.pszText = text.data();
    if (header) SendMessageW(header, HDM_SETITEMW, i, reinterpret_cast<LPARAM>(&item));
  }
  if (header) InvalidateRect(header, nullptr, TRUE);
}

int WinWindow::CurrentCol(std::string_view grid) const {
  const Control* c = Get(grid);
  return c ? c->current_col : -1;
}

int WinWindow::CurrentRow(std::string_view grid) const {
  const Control* c = Get(grid);
  return c ? c->current_row : -1;
}

void WinWindow::SetCurrentCell(std::string_view grid, int col, int row) {
  Control* c = Get(grid);
  if (!c || row < 1 || row >= static_cast<int>(c->cells.size()) || col < 0 ||
      col >= static_cast<int>(c->desc.columns.size())) {
    return;
  }
  c->current_col = col;
  c->current_row = row;
  // The list view's focus item follows, so that the arrow keys go on from this row.
  ListView_SetItemState(c->hwnd, row - 1, LVIS_FOCUSED, LVIS_FOCUSED);
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

void WinWindow::SetGaugeMax(std::string_view gauge, int64_t max) {
  Control* c = Get(gauge);
  if (!c) return;
  c->gauge_max = max;
  SetGaugePos(gauge, c->gauge_pos);
}

void WinWindow::SetGaugePos(std::string_view gauge, int64_t pos) {
  Control* c = Get(gauge);
  if (!c) return;
  c->gauge_pos = pos;
  int64_t scaled = 0;
  if (c->gauge_max > 0) {
    const int64_t clamped = std::clamp<int64_t>(pos, 0, c->gauge_max);
    // Split to stay inside 64 bits for any maximum.
    scaled = clamped / c->gauge_max * kRadioRange +
             (clamped % c->gauge_max) * kRadioRange / c->gauge_max;
  }
  SendMessageW(c->hwnd, PBM_SETPOS, static_cast<WPARAM>(scaled), 0);
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

void WinWindow::SetGaugeColor(std::string_view gauge, Rgb color) {
  if (Control* c = Get(gauge)) {
    c->text_color = color;
    SendMessageW(c->hwnd, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(Ref(color)));
    InvalidateRect(c->hwnd, nullptr, TRUE);
  }
}

int64_t WinWindow::GaugeMax(std::string_view gauge) const {
  const Control* c = Get(gauge);
  return c ? c->gauge_max : 0;
}

int64_t WinWindow::GaugePos(std::string_view gauge) const {
  const Control* c = Get(gauge);
  return c ? c->gauge_pos : 0;
}

RECT WinWindow::LayoutPlace(std::string_view name) const {
  const Control* c = Get(name);
  return c ? c->desc.place : RECT{};
}

std::string WinWindow::Hint(std::string_view name) const {
  const Control* c = Get(name);
  return c ? c->desc.hint : std::string();
}

void WinWindow::Repaint() {
  RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void WinWindow::AppendLine(std::string_view memo, std::string_view line) {
  Control* c = Get(memo);
  if (!c) return;
  std::wstring text = W(line);
  text += L"\r\n";
  auto length = static_cast<size_t>(GetWindowTextLengthW(c->hwnd));
  if (length + text.size() > kMemoLimit) {
    // Only ever appended to; the oldest half goes so that a long session stays flat.
    SendMessageW(c->hwnd, EM_SETSEL, 0, static_cast<LPARAM>(length / 2));
    SendMessageW(c->hwnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
    length = static_cast<size_t>(GetWindowTextLengthW(c->hwnd));
  }
  SendMessageW(c->hwnd, EM_SETSEL, length, static_cast<LPARAM>(length));
  SendMessageW(c->hwnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

LRESULT CALLBACK WinWindow::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<WinWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT WinWindow::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(hwnd_, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r, BrushFor(style_.background));
      return 1;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE && on_activate_) on_activate_();
      break;
    case WM_CLOSE:
      if (on_close_) {
        on_close_();
      } else {
        ShowWindow(hwnd_, SW_HIDE);
      }
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(wp);
      Control* c = ById(GetDlgCtrlID(reinterpret_cast<HWND>(lp)));
      if (!c) break;
      const bool edit =
          c->desc.kind == WinControlKind::kEdit || c->desc.kind == WinControlKind::kKeyEdit ||
          c->desc.kind == WinControlKind::kCombo || c->desc.kind == WinControlKind::kMemo;
      if (edit) {
        const bool enabled = IsWindowEnabled(c->hwnd) != FALSE;
        const Rgb back = FromRef(GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
        ::SetTextColor(dc, enabled ? Ref(c->text_color) : GetSysColor(COLOR_GRAYTEXT));
        SetBkColor(dc, Ref(back));
        return reinterpret_cast<LRESULT>(BrushFor(back));
      }
      const Rgb back = c->desc.background.value_or(style_.background);
      ::SetTextColor(dc, Ref(c->text_color));
      SetBkColor(dc, Ref(back));
      return reinterpret_cast<LRESULT>(BrushFor(back));
    }
    case WM_COMMAND: {
      // Enter, as the dialog manager passes it on when no button is the default one.
      if (LOWORD(wp) == IDOK && lp == 0 && EnterPressed()) return 0;
      Control* c = ById(LOWORD(wp));
      if (!c) break;
      const int code = HIWORD(wp);
      if (c->desc.kind == WinControlKind::kCombo) {
        if ((code == CBN_SELCHANGE || code == CBN_EDITCHANGE) && c->on_change) {
          if (code == CBN_SELCHANGE) {
            // The edit shows the chosen item only after this notification.
            const auto index = SendMessageW(c->hwnd, CB_GETCURSEL, 0, 0);
            if (index >= 0 && static_cast<size_t>(index) < c->items.size()) {
              SetWindowTextW(c->hwnd, W(c->items[static_cast<size_t>(index)]).c_str());
            }
          }
          c->on_change();
        }
        return 0;
      }
      if (code == BN_CLICKED) {
        if (c->desc.kind == WinControlKind::kRadio) SetChecked(c->desc.name, true);
        if (c->on_click) c->on_click();
        return 0;
      }
      break;
    }
    case WM_NOTIFY:
      return OnNotify(reinterpret_cast<NMHDR*>(lp));
    case WM_CONTEXTMENU:
      return OnContextMenuMessage(reinterpret_cast<HWND>(wp), lp);
    case WM_DRAWITEM: {
      const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (Control* c = ById(static_cast<int>(di->CtlID))) {
        DrawPicture(*c, *di);
        return TRUE;
      }
      break;
    }
    case 0x02E0: {  // WM_DPICHANGED
      ApplyDpi(HIWORD(wp));
      const RECT* suggested = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

LRESULT WinWindow::OnNotify(NMHDR* hdr) {
  Control* c = ById(static_cast<int>(hdr->idFrom));
  if (!c || c->desc.kind != WinControlKind::kGrid) {
    return DefWindowProcW(hwnd_, WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr));
  }
  switch (hdr->code) {
    case LVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(hdr);
      if (info->item.mask & LVIF_TEXT) {
        const int row = info->item.iItem + 1;
        const int col = info->item.iSubItem;
        disp_buffer_ = W(Cell(c->desc.name, col, row));
        // The list view copies at most cchTextMax characters.
        info->item.pszText = disp_buffer_.data();
      }
      return 0;
    }
    case NM_CLICK:
    case NM_DBLCLK: {
      const auto* act = reinterpret_cast<NMITEMACTIVATE*>(hdr);
      int col = 0;
      int row = 0;
      if (CellAt(c->hwnd, act->ptAction, &col, &row)) SetCurrentCell(c->desc.name, col, row);
      if (hdr->code == NM_DBLCLK && c->on_double_click) c->on_double_click();
      return 0;
    }
    case NM_CUSTOMDRAW:
      return OnGridCustomDraw(*c, reinterpret_cast<NMLVCUSTOMDRAW*>(hdr));
    case LVN_COLUMNCLICK:
      if (c->on_header_click) c->on_header_click(reinterpret_cast<NMLISTVIEW*>(hdr)->iSubItem);
      return 0;
    case LVN_ITEMCHANGED: {
      // The keyboard moves the list view's focus item: that row becomes the current one.
      const auto* change = reinterpret_cast<NMLISTVIEW*>(hdr);
      const bool focused =
          (change->uNewState & LVIS_FOCUSED) && !(change->uOldState & LVIS_FOCUSED);
      const int row = change->iItem + 1;
      if (focused && row >= 1 && row < static_cast<int>(c->cells.size()) && row != c->current_row) {
        c->current_row = row;
        InvalidateRect(c->hwnd, nullptr, TRUE);
      }
      return 0;
    }
    case NM_RETURN:
      if (c->on_enter) c->on_enter();
      return 0;
    default:
      break;
  }
  return 0;
}

LRESULT WinWindow::OnGridCustomDraw(Control& c, NMLVCUSTOMDRAW* cd) {
  switch (cd->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      const int row = static_cast<int>(cd->nmcd.dwItemSpec) + 1;
      const int col = cd->iSubItem;
      const CellStyle style = cell_style_ ? cell_style_(col, row) : CellStyle{};
      if (style.custom_colors) {
        cd->clrText = Ref(style.text);
        cd->clrTextBk = style.header_menu_color ? GetSysColor(COLOR_MENU) : Ref(style.background);
      } else if (row == c.current_row && col == c.current_col && GetFocus() == c.hwnd) {
        cd->clrText = GetSysColor(COLOR_HIGHLIGHTTEXT);
        cd->clrTextBk = GetSysColor(COLOR_HIGHLIGHT);
      } else {
        cd->clrText = GetSysColor(COLOR_WINDOWTEXT);
        cd->clrTextBk = GetSysColor(COLOR_WINDOW);
      }
      // Every cell's text is centred in its column, 2 pixels below the cell's top; the list view
      // itself would keep the first column left-aligned.
      RECT cell{};
      cell.top = col;
      cell.left = col == 0 ? LVIR_LABEL : LVIR_BOUNDS;
      if (!SendMessageW(c.hwnd, LVM_GETSUBITEMRECT, cd->nmcd.dwItemSpec,
                        reinterpret_cast<LPARAM>(&cell))) {
        return CDRF_NEWFONT;
      }
      HDC dc = cd->nmcd.hdc;
      const std::wstring text = W(Cell(c.desc.name, col, row));
      const UINT old_align = SetTextAlign(dc, TA_CENTER | TA_TOP);
      const COLORREF old_text = ::SetTextColor(dc, cd->clrText);
      const COLORREF old_back = SetBkColor(dc, cd->clrTextBk);
      RECT inside = cell;
      inside.bottom -= 1;  // the grid line below the row stays
      ExtTextOutW(dc, cell.left + (cell.right - cell.left) / 2, cell.top + Scale(2),
                  ETO_CLIPPED | ETO_OPAQUE, &inside, text.c_str(), static_cast<UINT>(text.size()),
                  nullptr);
      SetBkColor(dc, old_back);
      ::SetTextColor(dc, old_text);
      SetTextAlign(dc, old_align);
      return CDRF_SKIPDEFAULT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

void WinWindow::DrawPicture(Control& c, const DRAWITEMSTRUCT& di) {
  HDC dc = di.hDC;
  const RECT r = di.rcItem;
  const Rgb back = c.desc.background.value_or(style_.background);
  FillRect(dc, &r, BrushFor(back));
  const bool pressed = (di.itemState & ODS_SELECTED) != 0;
  const bool disabled = (di.itemState & ODS_DISABLED) != 0;
  int x = r.left;
  if (c.bitmap) {
    BITMAP bm{};
    GetObjectW(c.bitmap, sizeof bm, &bm);
    const int size_w = c.desc.picture_size > 0 ? Scale(c.desc.picture_size) : r.right - r.left;
    const int size_h = c.desc.picture_size > 0 ? Scale(c.desc.picture_size) : r.bottom - r.top;
    const int top = r.top + (r.bottom - r.top - size_h) / 2;
    if (c.desc.picture_size > 0 && c.desc.text.empty())
      x = r.left + (r.right - r.left - size_w) / 2;
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, c.bitmap);
    BLENDFUNCTION blend{AC_SRC_OVER, 0, static_cast<BYTE>(disabled ? 110 : 255), AC_SRC_ALPHA};
    SetStretchBltMode(dc, HALFTONE);
    GdiAlphaBlend(dc, x + (pressed ? 1 : 0), top + (pressed ? 1 : 0), size_w, size_h, mem, 0, 0,
                  bm.bmWidth, bm.bmHeight, blend);
    SelectObject(mem, old);
    DeleteDC(mem);
    x += size_w + Scale(2);
  }
  if (!c.desc.text.empty()) {
    const std::wstring text = W(WindowText(c.hwnd));
    RECT tr{x, r.top, r.right, r.bottom};
    if (!c.bitmap) tr.left = r.left;
    SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, disabled ? GetSysColor(COLOR_GRAYTEXT) : Ref(c.text_color));
    HGDIOBJ old = SelectObject(dc, FontFor(c.desc.font));
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &tr,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | (c.bitmap ? DT_LEFT : DT_CENTER));
    SelectObject(dc, old);
  }
  // Flat: a frame only while pressed.
  if (pressed) DrawEdge(dc, const_cast<RECT*>(&r), BDR_SUNKENOUTER, BF_RECT);
  // The keyboard's place, as on the other controls (Tab reaches the picture buttons).
  if ((di.itemState & ODS_FOCUS) && !(di.itemState & ODS_NOFOCUSRECT)) {
    RECT focus = r;
    InflateRect(&focus, -1, -1);
    ::SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, RGB(255, 255, 255));
    DrawFocusRect(dc, &focus);
  }
}

void WinWindow::PaintStatusPanels(Control& c) {
  HDC dc = GetDC(c.hwnd);
  HGDIOBJ old_font =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(c.hwnd, WM_GETFONT, 0, 0)));
  SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  RECT all{};
  GetClientRect(c.hwnd, &all);
  for (size_t i = 0; i < c.panel_texts.size(); ++i) {
    RECT r{};
    if (!SendMessageW(c.hwnd, SB_GETRECT, i, reinterpret_cast<LPARAM>(&r))) continue;
    if (r.right < 0 || r.right > all.right) r.right = all.right;
    InflateRect(&r, -1, -1);
    FillRect(dc, &r, BrushFor(*c.desc.background));
    RECT text_box = r;
    text_box.left += Scale(2);
    const std::wstring text = W(c.panel_texts[i]);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &text_box,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
  SelectObject(dc, old_font);
  ReleaseDC(c.hwnd, dc);
}

void WinWindow::PaintHeaderCells(Control& c, HWND header) {
  // Header cells with colours of their own ("Setup" on the menu colour) are drawn over the
  // header's own look, inside its edges.
  if (!cell_style_) return;
  HDC dc = GetDC(header);
  HGDIOBJ old_font =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(header, WM_GETFONT, 0, 0)));
  SetBkMode(dc, TRANSPARENT);
  for (size_t i = 0; i < c.desc.columns.size(); ++i) {
    const CellStyle style = cell_style_(static_cast<int>(i), 0);
    if (!style.custom_colors) continue;
    RECT r{};
    if (!SendMessageW(header, HDM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r))) continue;
    InflateRect(&r, -1, -1);
    r.right -= 1;
    r.bottom -= 1;
    HBRUSH brush =
        style.header_menu_color ? GetSysColorBrush(COLOR_MENU) : BrushFor(style.background);
    FillRect(dc, &r, brush);
    ::SetTextColor(dc, Ref(style.text));
    const std::wstring text = W(c.cells[0][i]);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
  }
  SelectObject(dc, old_font);
  ReleaseDC(header, dc);
}

void WinWindow::PaintGauge(Control& c, HDC dc) {
  RECT r{};
  GetClientRect(c.hwnd, &r);
  FillRect(dc, &r, BrushFor(Rgb{255, 255, 255}));
  const int64_t max = c.gauge_max;
  const int64_t pos = std::clamp<int64_t>(c.gauge_pos, 0, std::max<int64_t>(max, 0));
  const int width = r.right - r.left;
  const int filled = max > 0 ? static_cast<int>(static_cast<long double>(width) * pos / max) : 0;
  RECT bar{r.left, r.top, r.left + filled, r.bottom};
  FillRect(dc, &bar, BrushFor(c.text_color));
  // The percentage reads in the bar colour over the empty part and in white over the filled one.
  const int percent = max > 0 ? static_cast<int>(pos * 100 / max) : 0;
  const std::wstring text = std::to_wstring(percent) + L"%";
  HGDIOBJ old_font = SelectObject(dc, FontFor(c.desc.font));
  SetBkMode(dc, TRANSPARENT);
  const int saved = SaveDC(dc);
  RECT empty{r.left + filled, r.top, r.right, r.bottom};
  IntersectClipRect(dc, empty.left, empty.top, empty.right, empty.bottom);
  ::SetTextColor(dc, Ref(c.text_color));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
  RestoreDC(dc, saved);
  const int saved2 = SaveDC(dc);
  IntersectClipRect(dc, bar.left, bar.top, bar.right, bar.bottom);
  ::SetTextColor(dc, RGB(255, 255, 255));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
  RestoreDC(dc, saved2);
  SelectObject(dc, old_font);
}

}  // namespace kvr

namespace kvr {

HMENU BuildPopupMenu(const std::vector<std::string>& texts) {
  HMENU menu = CreatePopupMenu();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      // "&" would mark a shortcut letter: texts are shown as they are.
      std::wstring text = Utf8ToWide(texts[i]);
      std::wstring escaped;
      for (wchar_t ch : text) {
        if (ch == L'&') escaped += L'&';
        escaped += ch;
      }
      AppendMenuW(menu, MF_STRING, i + 1, escaped.c_str());
    }
  }
  return menu;
}

int ShowPopupMenu(HWND owner, const std::vector<std::string>& texts, POINT screen) {
  HMENU menu = BuildPopupMenu(texts);
  // The owner must be the foreground window for the menu to close when the user clicks away.
  SetForegroundWindow(owner);
  const int chosen = static_cast<int>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, screen.x, screen.y, 0, owner, nullptr));
  DestroyMenu(menu);
  PostMessageW(owner, WM_NULL, 0, 0);
  return chosen >= 1 && static_cast<size_t>(chosen) <= texts.size() ? chosen - 1 : -1;
}

}  // namespace kvr
