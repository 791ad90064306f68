// The window: its controls made from their descriptions, lookup by name, layout at the window's
// DPI, handlers, tab order and message dispatch. What each kind of control does on its own lives
// in win_grid.cpp, win_status_bar.cpp, win_gauge.cpp, win_combo.cpp, win_buttons.cpp, win_memo.cpp;
// tooltips in win_hints.cpp.

#include "shell_win/win_window.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>

#include "runtime/text_win.h"
#include "shell_win/win_window_control.h"

namespace kvr {

using namespace win_window_detail;

namespace {

constexpr wchar_t kClassName[] = L"KvrLayoutWindow";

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
    case WinControlKind::kGrid:
      SetUpGrid(*c);
      break;
    case WinControlKind::kStatusBar:
      SetUpStatusBar(*c);
      break;
    case WinControlKind::kGauge:
      SetUpGauge(*c);
      break;
    case WinControlKind::kMemo:
      SetUpMemo(*c);
      break;
    case WinControlKind::kButton:
    case WinControlKind::kPicture:
      LoadPicture(*c);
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
    case WinControlKind::kStatusBar:
      PlaceStatusBar(c, height);
      break;
    case WinControlKind::kGrid:
      PlaceGrid(c);
      break;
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

void WinWindow::Subclass(Control& c) {
  if (c.base_proc) return;
  SetPropW(c.hwnd, L"KvrControl", &c);
  c.base_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(c.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WinWindow::ControlProc)));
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

std::string WinWindow::Text(std::string_view name) const {
  const Control* c = Get(name);
  if (!c) return {};
  return WindowText(c->hwnd);
}

void WinWindow::SetText(std::string_view name, std::string_view text) {
  Control* c = Get(name);
  if (!c) return;
  if (c->desc.kind == WinControlKind::kCombo) SelectItemOfText(*c, text);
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
        OnComboCommand(*c, code);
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

}  // namespace kvr
