// The hidden debug log: lines appended, its size bounded.

#include "shell_win/win_window.h"

#include "shell_win/win_window_control.h"

namespace kvr {

using namespace win_window_detail;

namespace {

constexpr size_t kMemoLimit = 1u << 20;

}  // namespace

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

void WinWindow::SetUpMemo(Control& c) {
  SendMessageW(c.hwnd, EM_SETLIMITTEXT, 0, 0);
}

}  // namespace kvr
