#pragma once
// Text helpers for the Windows back ends: UTF-16 to and from UTF-8, and system error messages.

#include <string>
#include <string_view>

namespace kvr {

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);
// The system's message for a Win32 or Winsock error code, on one line, with the code.
std::string WinErrorText(unsigned long code);

}  // namespace kvr
