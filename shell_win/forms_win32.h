#pragma once
// The two windows as Win32 layouts: the scanner window "Form3" and the setup page "Form1", with
// the controls, places, captions, fonts and colours of the desktop layout.

#include <memory>

#include "desktop/form1_layout.h"
#include "desktop/form3_layout.h"
#include "shell_win/win_window.h"

namespace kvr {

inline constexpr int kForm3ClientWidth = form3_layout::kClientWidth;
inline constexpr int kForm3ClientHeight = form3_layout::kClientHeight;
inline constexpr int kForm1ClientWidth = form1_layout::kClientWidth;
inline constexpr int kForm1ClientHeight = form1_layout::kClientHeight;

std::unique_ptr<WinWindow> BuildForm3();
// Owned by the scanner window, so it stays over it while shown.
std::unique_ptr<WinWindow> BuildForm1(HWND owner);

}  // namespace kvr
