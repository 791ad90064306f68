// The Windows headers need this order.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <iostream>

#include "apps/kvrctl/terminal.h"
#include "runtime/text_win.h"

namespace kvrctl {

namespace {

// The console mode to put back when the user interrupts a prompt without echo. The console runs
// its control handler on a thread of its own, hence the atomics.
HANDLE g_input = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;
std::atomic<bool> g_echo_off{false};
std::atomic<bool> g_soft_stop{false};  // inside a StopOnInterrupt section
std::atomic<bool> g_interrupted{false};

// Ctrl-C inside a StopOnInterrupt section, the first time, only asks the operations to stop.
// Anything else (a second Ctrl-C, Ctrl-Break, the console closing) puts the echo back, then the
// default handler ends the program.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT && g_soft_stop && !g_interrupted.exchange(true)) {
    static const char kNote[] =
        "\nkvrctl: interrupted: finishing the transfers under way (Ctrl-C again ends at once)\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kNote, sizeof kNote - 1, &written, nullptr);
    return TRUE;
  }
  if (g_echo_off) SetConsoleMode(g_input, g_saved_mode);
  return FALSE;
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

std::vector<std::string> PrepareProcess(int argc, char** argv) {
  // Plain bytes on standard output and error: UTF-8 text with LF line ends, no translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // The progress line uses escape sequences; consoles since Windows 10 show them when asked to.
  DWORD mode = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleMode(err, &mode)) SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  InstallSignalDefaults();

  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < count; ++i) args.push_back(kvr::WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(kvr::Utf8ToWide(text));
}

bool StderrIsTerminal() {
  return IsConsole(STD_ERROR_HANDLE);
}

bool StdinIsTerminal() {
  return IsConsole(STD_INPUT_HANDLE);
}

std::string PromptSecret(const std::string& prompt) {
  std::fprintf(stderr, "%s: ", prompt.c_str());
  std::fflush(stderr);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD old_mode = 0;
  if (GetConsoleMode(input, &old_mode) == 0) {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::fprintf(stderr, "\n");
    return line;
  }
  g_input = input;
  g_saved_mode = old_mode;
  g_echo_off = true;
  SetConsoleMode(input, (old_mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                            ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  // The console gives the line as UTF-16, whatever the input code page.
  std::wstring line;
  wchar_t buffer[256];
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(input, buffer, 256, &got, nullptr) || got == 0) break;
    line.append(buffer, got);
    if (line.find(L'\n') != std::wstring::npos || line.size() > 4096) break;
  }
  SetConsoleMode(input, old_mode);
  g_echo_off = false;
  const size_t end = line.find_first_of(L"\r\n");
  if (end != std::wstring::npos) line.resize(end);
  std::fprintf(stderr, "\n");
  return kvr::WideToUtf8(line);
}

void InstallSignalDefaults() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool InterruptRequested() {
  return g_interrupted;
}

StopOnInterrupt::StopOnInterrupt() {
  g_soft_stop = true;
}

StopOnInterrupt::~StopOnInterrupt() {
  g_soft_stop = false;
}

}  // namespace kvrctl
