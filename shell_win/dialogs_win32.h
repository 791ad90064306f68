#pragma once
// Message boxes (MessageBoxW) and the file-open dialog (GetOpenFileNameW) over one window. Both
// run the system's modal loop, which keeps dispatching the thread's messages, so timers go on.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
// windows.h names MessageBoxA or MessageBoxW "MessageBox"; the Dialogs port has a member of that
// name, which must keep it wherever the port is seen.
#undef MessageBox

#include <string>
#include <string_view>

#include "runtime/dialogs.h"

namespace kvr {

// The program's name as the standard error box's title shows it.
inline constexpr const char* kApplicationTitleWin32 = "kVR IP Scanner";

class DialogsWin32 : public Dialogs {
 public:
  // `owner` may be null (the boxes then belong to no window) and may be set later.
  explicit DialogsWin32(HWND owner = nullptr) : owner_(owner) {}
  void SetOwner(HWND owner) { owner_ = owner; }

  Answer MessageBox(const std::string& text, const std::string& title, Buttons buttons,
                    Icon icon) override;
  void ShowError(const std::string& text) override;
  std::optional<std::string> OpenFile(const std::string& filter,
                                      const std::string& default_ext) override;

 private:
  HWND owner_;
};

// MessageBoxW's style for the port's buttons and icon (Yes is the default of Yes/No).
UINT MessageBoxStyle(Buttons buttons, Icon icon);
// The port's answer for what MessageBoxW returned (0 when the box could not be shown).
Answer AnswerFor(int result, Buttons buttons);
// "name|pattern|name|pattern" (patterns separated by ";") as OPENFILENAMEW's filter: pairs of
// strings, each ending in a NUL, the list ending in a second one. "bin|*.bin" -> L"bin\0*.bin\0\0".
std::wstring OpenFileFilter(std::string_view filter);
// The extension the dialog appends to a name typed without one: "*.bin" and ".bin" -> L"bin".
std::wstring DefaultExtension(std::string_view default_ext);

}  // namespace kvr
