// Popup menus of plain texts.

#include "shell_win/win_window.h"

#include "runtime/text_win.h"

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
