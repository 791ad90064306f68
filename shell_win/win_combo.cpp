// The editable combo box: its items and which one is chosen.

#include "shell_win/win_window.h"

#include <algorithm>

#include "shell_win/win_window_control.h"

namespace kvr {

using namespace win_window_detail;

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

void WinWindow::SelectItemOfText(Control& c, std::string_view text) {
  // Setting the text of an item selects that item, as a typed match would.
  const auto it = std::find(c.items.begin(), c.items.end(), text);
  SendMessageW(
      c.hwnd, CB_SETCURSEL,
      it == c.items.end() ? static_cast<WPARAM>(-1) : static_cast<WPARAM>(it - c.items.begin()), 0);
}

void WinWindow::OnComboCommand(Control& c, int code) {
  if ((code == CBN_SELCHANGE || code == CBN_EDITCHANGE) && c.on_change) {
    if (code == CBN_SELCHANGE) {
      // The edit shows the chosen item only after this notification.
      const auto index = SendMessageW(c.hwnd, CB_GETCURSEL, 0, 0);
      if (index >= 0 && static_cast<size_t>(index) < c.items.size()) {
        SetWindowTextW(c.hwnd, W(c.items[static_cast<size_t>(index)]).c_str());
      }
    }
    c.on_change();
  }
}

}  // namespace kvr
