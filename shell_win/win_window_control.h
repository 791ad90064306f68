#pragma once
// What the window's files share: a control's state and the small conversions they all use. Only
// for shell_win/win_*.cpp.

#include <windows.h>

#include <string>
#include <string_view>

#include "runtime/text_win.h"
#include "shell_win/win_window.h"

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

namespace win_window_detail {

inline COLORREF Ref(Rgb c) {
  return RGB(c.r, c.g, c.b);
}

inline Rgb FromRef(COLORREF c) {
  return {GetRValue(c), GetGValue(c), GetBValue(c)};
}

inline std::wstring W(std::string_view s) {
  return Utf8ToWide(s);
}

inline std::string WindowText(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring buffer(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, buffer.data(), n + 1);
  buffer.resize(static_cast<size_t>(std::max(got, 0)));
  return WideToUtf8(buffer);
}

// The grid cell under `client` (the list view's pixels), row 1 being the first item; false over
// no item.
inline bool CellAt(HWND grid, POINT client, int* col, int* row) {
  LVHITTESTINFO hit{};
  hit.pt = client;
  if (ListView_SubItemHitTest(grid, &hit) < 0 || hit.iItem < 0) return false;
  *col = hit.iSubItem;
  *row = hit.iItem + 1;
  return true;
}

}  // namespace win_window_detail
}  // namespace kvr
