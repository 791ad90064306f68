#pragma once
// The two windows as Win32 layouts: the scanner window "Form3" and the setup page "Form1", with
// the controls, places, captions, fonts and colours of the desktop layout.

#include <memory>

#include "shell_win/win_window.h"

namespace kvr {

inline constexpr int kForm3ClientWidth = 521;
inline constexpr int kForm3ClientHeight = 407;
inline constexpr int kForm1ClientWidth = 694;
inline constexpr int kForm1ClientHeight = 461;

std::unique_ptr<WinWindow> BuildForm3();
// Owned by the scanner window, so it stays over it while shown.
std::unique_ptr<WinWindow> BuildForm1(HWND owner);

}  // namespace kvr
