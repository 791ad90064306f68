#include "shell_win/form_view_win32.h"

namespace kvr {

bool FormViewWin32::Enabled(std::string_view control) const {
  HWND hwnd = w_.Find(control);
  // Controls are all children of the window itself, so this is the control's own setting.
  return hwnd != nullptr && IsWindowEnabled(hwnd) != FALSE;
}

void FormViewWin32::SetEnabled(std::string_view control, bool enabled) {
  if (HWND hwnd = w_.Find(control)) {
    EnableWindow(hwnd, enabled ? TRUE : FALSE);
    InvalidateRect(hwnd, nullptr, TRUE);
  }
}

}  // namespace kvr
