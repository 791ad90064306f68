// Stands in for "kvrctl serve" in the Windows launcher's tests: writes its arguments as the
// system's CommandLineToArgvW reads them from its command line, one a line in UTF-8, to the file
// named by FAKE_KVRCTL_ARGS; prints a dashboard address as the server does (WriteFile: nothing is
// held back), and then waits to be ended (at most a minute, so that it never outlives a broken test
// for long). FAKE_KVRCTL_MODE=exit: ends at once without an address, as a server that cannot
// listen. FAKE_KVRCTL_MODE=chatter: prints lines that hold no address, more than a launcher waits
// for. FAKE_KVRCTL_MODE=refuse: says why on standard error, as kvrctl does, and exits with 2.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <shellapi.h>

#include <string>

#include "runtime/text_win.h"

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, 32768);
  return length == 0 || length >= 32768 ? std::wstring() : std::wstring(value, length);
}

void WriteOut(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
  const std::wstring args_file = Env(L"FAKE_KVRCTL_ARGS");
  if (!args_file.empty()) {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string lines;
    for (int i = 1; args != nullptr && i < count; ++i) lines += kvr::WideToUtf8(args[i]) + "\n";
    LocalFree(args);
    HANDLE file = CreateFileW(args_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
      CloseHandle(file);
    }
  }
  const std::wstring mode = Env(L"FAKE_KVRCTL_MODE");
  if (mode == L"exit") return 1;
  if (mode == L"refuse") {
    static const char kWhy[] = "starting\r\nkvrctl: no dashboard \x1b[31mhere\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kWhy, sizeof kWhy - 1, &written, nullptr);
    return 2;
  }
  if (mode == L"chatter") {
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "listening, address to follow\n";
    WriteOut(lines);
  } else {
    WriteOut("http://127.0.0.1:8420/#token=0123456789abcdef\n");
  }
  for (int i = 0; i < 600; ++i) Sleep(100);
  return 0;
}
