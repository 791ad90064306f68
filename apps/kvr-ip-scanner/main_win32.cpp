// kvr-ip-scanner: the desktop program on Windows. Finds the kVR devices on the LAN and sets them
// up. The same logic as on Linux, over Win32 windows.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
// windows.h names MessageBoxA or MessageBoxW "MessageBox"; the Dialogs port has a member of that
// name, which must keep it wherever the port is seen.
#undef MessageBox

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "desktop/app_platform.h"
#include "runtime/text_win.h"
#include "shell/log_mirror.h"
#include "shell_win/application_win32.h"
#include "shell_win/dialogs_win32.h"
#include "shell_win/launch_win32.h"
#include "shell_win/running_mark_win32.h"
#include "shell_win/win_window.h"

#include "kvr_version.h"

int main() {
  const kvr::LaunchOptions options = kvr::ParseLaunchOptions(kvr::CommandLineArgs());
  if (!options.error.empty()) {
    kvr::AttachParentConsole();
    std::fputs(kvr::LaunchErrorText(options).c_str(), stderr);
    return kvr::kLaunchUsageError;
  }
  if (options.help || options.version) {
    kvr::AttachParentConsole();
    if (options.help) {
      std::fputs(kvr::LaunchUsage().c_str(), stdout);
    } else {
      std::printf("kvr-ip-scanner %s\n", kvr::kVersion);
    }
    std::fflush(stdout);
    return 0;
  }

  std::unique_ptr<kvr::LogMirror> mirror;
  if (!options.log_path.empty()) {
    // A wide path, so that any name the user typed can be opened.
    mirror =
        std::make_unique<kvr::LogMirror>(std::filesystem::path(kvr::Utf8ToWide(options.log_path)));
    if (!mirror->Ok()) {
      kvr::AttachParentConsole();
      std::fprintf(stderr, "kvr-ip-scanner: cannot write the log file %s\n",
                   options.log_path.c_str());
      return 2;
    }
  } else if (options.verbose) {
    kvr::AttachParentConsole();
    mirror = std::make_unique<kvr::LogMirror>(std::cerr);
  }

  // Held until the program ends: the installer does not replace or remove a running program.
  const kvr::RunningMark running;
  kvr::EnablePerMonitorDpiAwareness();
  WSADATA wsa{};
  WSAStartup(MAKEWORD(2, 2), &wsa);
  int status = 0;
  try {
    kvr::Platform platform = kvr::ProductionPlatform();
    // In the registry, under HKCU\Software\kvr, unless --no-remember.
    platform.remembers_choices = options.remember;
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
