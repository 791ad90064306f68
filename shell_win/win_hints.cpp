// Tooltips: each control's hint, and hints worked out as the mouse moves.

#include "shell_win/win_window.h"

#include <commctrl.h>

#include "shell_win/win_window_control.h"

namespace kvr {

using namespace win_window_detail;

// Registers controls with the window's one tooltip and changes their text as the mouse moves.
// SetHintSource stores a callback and makes sure the control has a tool; UpdateHint then asks the
// callback for each position and passes on only a changed text. shown_hint holds the last text
// given, which is what the comparison relies on.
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

void WinWindow::SetHintSource(std::string_view name,
                              std::function<std::string(int col, int row)> source) {
  Control* c = Get(name);
  if (!c) return;
  c->hint_source = std::move(source);
  // The tool is added once only, even with an empty fixed hint, because UpdateHint can only change
  // the text of a tool that exists.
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
  // Without this return, each small mouse move would take down the tip being read.
  if (text == c.shown_hint) return;
  c.shown_hint = text;
  // The tip in view goes, so that the next one shows the new text.
  SendMessageW(tooltip_, TTM_POP, 0, 0);
  const std::wstring wide = W(text);
  TOOLINFOW ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = hwnd_;
  // hwnd and uId together name the tool, so they must be the same pair AddTool registered.
  ti.uId = reinterpret_cast<UINT_PTR>(c.hwnd);
  ti.lpszText = const_cast<wchar_t*>(wide.c_str());
  SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
}

}  // namespace kvr
