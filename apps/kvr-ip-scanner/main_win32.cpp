// kvr-ip-scanner: the desktop program on Windows. Finds the kVR devices on the LAN and sets them
// up. The same logic as on Linux, over Win32 windows.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
// windows.h names MessageBoxA or MessageBoxW "MessageBox"; the Dialogs port has a member of that
// name, which must keep it wherever the port is seen.
#undef MessageBox
#include <shellapi.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/text_win.h"
#include "shell/app_platform.h"
#include "shell/log_mirror.h"
#include "shell_win/application_win32.h"
#include "shell_win/dialogs_win32.h"
#include "shell_win/win_window.h"

#include "kvr_version.h"

namespace {

constexpr const char* kUsage =
    "Usage: kvr-ip-scanner [options]\n"
    "Finds kVR I/O controllers on the local network and sets them up.\n"
    "\n"
    "Options:\n"
    "  -h, --help      Displays help on commandline options.\n"
    "  --log <file>    Copies both windows' debug logs to <file> (appended), for support.\n"
    "  -v              Copies both windows' debug logs to standard error.\n"
    "  --version       Prints the version and exits.\n";

// A windows program starts without standard streams of its own: the ones it was given (a pipe, a
// file) are kept; otherwise the console of the command prompt that started it is borrowed.
void ConnectStandardStreams() {
  const auto usable = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
  };
  if (usable(STD_OUTPUT_HANDLE) && usable(STD_ERROR_HANDLE)) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* ignored = nullptr;
  if (!usable(STD_OUTPUT_HANDLE)) freopen_s(&ignored, "CONOUT$", "w", stdout);
  if (!usable(STD_ERROR_HANDLE)) freopen_s(&ignored, "CONOUT$", "w", stderr);
  SetConsoleOutputCP(CP_UTF8);
  std::cout.clear();
  std::cerr.clear();
}

std::vector<std::string> Arguments() {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return out;
  for (int i = 1; i < count; ++i) out.push_back(kvr::WideToUtf8(argv[i]));
  LocalFree(argv);
  return out;
}

int Fail(const std::string& message) {
  ConnectStandardStreams();
  std::cerr << "kvr-ip-scanner: " << message << "\n" << kUsage;
  std::cerr.flush();
  return 2;
}

}  // namespace

int main() {
  std::string log_path;
  bool verbose = false;
  const std::vector<std::string> args = Arguments();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") {
      ConnectStandardStreams();
      std::cout << "kvr-ip-scanner " << kvr::kVersion << "\n";
      std::cout.flush();
      return 0;
    }
    if (a == "-h" || a == "--help" || a == "-?") {
      ConnectStandardStreams();
      std::cout << kUsage;
      std::cout.flush();
      return 0;
    }
    if (a == "-v") {
      verbose = true;
    } else if (a == "--log" && i + 1 < args.size()) {
      log_path = args[++i];
    } else if (a.rfind("--log=", 0) == 0 && a.size() > 6) {
      log_path = a.substr(6);
    } else if (a == "--log") {
      return Fail("Missing value after '--log'.");
    } else {
      return Fail("Unknown option '" + a + "'.");
    }
  }

  std::unique_ptr<kvr::LogMirror> mirror;
  if (!log_path.empty()) {
    mirror = std::make_unique<kvr::LogMirror>(log_path);
    if (!mirror->Ok()) {
      ConnectStandardStreams();
      std::cerr << "kvr-ip-scanner: cannot write the log file " << log_path << "\n";
      return 2;
    }
  } else if (verbose) {
    ConnectStandardStreams();
    mirror = std::make_unique<kvr::LogMirror>(std::cerr);
  }

  kvr::EnablePerMonitorDpiAwareness();
  WSADATA wsa{};
  WSAStartup(MAKEWORD(2, 2), &wsa);
  int status = 0;
  try {
    kvr::Platform platform = kvr::ProductionPlatform();
    kvr::ApplicationWin32 application(std::move(platform), mirror.get());
    application.Show();
    status = application.Run();
  } catch (const std::exception& e) {
    kvr::DialogsWin32().ShowError(e.what());
  } catch (...) {
    kvr::DialogsWin32().ShowError("");
  }
  WSACleanup();
  return status;
}
