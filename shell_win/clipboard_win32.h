#pragma once
// The clipboard as the system's Unicode text (CF_UNICODETEXT). Text goes on with Windows line
// ends (CRLF) and comes back with LF, as the Qt front end's clipboard does.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop_ports.h"

namespace kvr {

class ClipboardWin32 : public Clipboard {
 public:
  // How often opening the clipboard is tried while another program holds it, and the pause
  // between tries.
  static constexpr int kOpenTries = 10;
  static constexpr int kOpenPauseMs = 20;

  // The clipboard's data belongs to a window of the program: `owner`, or a message-only window of
  // the clipboard's own when none is given.
  explicit ClipboardWin32(HWND owner = nullptr);
  ~ClipboardWin32() override;
  ClipboardWin32(const ClipboardWin32&) = delete;
  ClipboardWin32& operator=(const ClipboardWin32&) = delete;

  void SetText(std::string_view text) override { Put(text); }
  // Whether the text is on the clipboard.
  bool Put(std::string_view text);

 private:
  HWND owner_;
  HWND own_window_ = nullptr;
};

// The clipboard's text (line ends as LF), or nothing when it holds no text or cannot be opened.
std::optional<std::string> ClipboardTextWin32();

// LF (alone) -> CRLF, and back.
std::wstring ToCrLf(std::wstring_view text);
std::string FromCrLf(std::string_view text);

}  // namespace kvr
