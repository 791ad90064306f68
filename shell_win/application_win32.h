#pragma once
// The desktop program on Win32: the same session, logic and start-up order as the Qt program,
// over the Win32 windows, with every control event bound to its handler.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app_platform.h"
#include "desktop/scanner_tools.h"
#include "runtime/debug_log.h"
#include "runtime/session_state.h"
#include "shell/log_mirror.h"
// windows.h, without its MessageBox macro.
#include "shell_win/win_window.h"

namespace kvr {

class FormViewWin32;
class NetworkAdapters;
class Scanner;
class SetupPage;
struct ScannerWindowLogic;
class WinWindow;

// A window's hidden debug log (its memo), copied to the mirror when there is one.
class WindowLogWin32 : public DebugLog {
 public:
  WindowLogWin32(WinWindow& window, const char* memo, std::string tag, LogMirror* mirror)
      : window_(window), memo_(memo), tag_(std::move(tag)), mirror_(mirror) {}
  void Append(std::string_view line) override;

 private:
  WinWindow& window_;
  const char* memo_;
  std::string tag_;
  LogMirror* mirror_;
};

class ApplicationWin32 {
 public:
  // Shows a popup menu and answers the chosen entry's index, or -1 (ShowPopupMenu; tests choose).
  using MenuShower =
      std::function<int(HWND owner, const std::vector<std::string>& texts, POINT screen)>;

  // Builds everything in start-up order: the scanner window (its creation empties the device
  // list, logs the host system and lists the adapters), then the hidden setup page. Message boxes
  // over each window and the default browser, when `platform` brings none.
  explicit ApplicationWin32(Platform platform, LogMirror* mirror = nullptr);
  ~ApplicationWin32();
  ApplicationWin32(const ApplicationWin32&) = delete;
  ApplicationWin32& operator=(const ApplicationWin32&) = delete;

  // Shows the scanner window at the centre of the desktop; its activation follows.
  void Show();
  // Handles messages until the scanner window is closed.
  int Run();
  // Shows the setup page modally for one device; returns when the page is closed.
  void OpenSetupPage(const std::string& address);
  // Closes the setup page as its title bar does.
  void CloseSetupPage();
  bool SetupPageOpen() const { return setup_open_; }

  SessionState& Session() { return session_; }
  WinWindow& ScannerWindow() { return *form3_; }
  WinWindow& SetupWindow() { return *form1_; }
  Scanner& ScannerLogic() { return *scanner_; }
  SetupPage& SetupLogic() { return *setup_; }
  NetworkAdapters& Host() { return *host_; }
  Platform& Parts() { return platform_; }
  // The scanner window's list tools: sorting, menus, hints, the remembered choices, the dashboard.
  ScannerTools& Tools() { return *tools_; }
  MenuShower show_menu = &ShowPopupMenu;

 private:
  void BindScannerWindow();
  void BindScannerTools();
  void BindSetupPage();
  void ScanClicked();
  void ShowGridMenu(int row, POINT screen);
  // Runs a handler; a failure that ends it goes to the standard error box and the program goes on.
  static void Handle(Dialogs& dialogs, const std::function<void()>& handler);

  SessionState session_;
  Platform platform_;

  std::unique_ptr<WinWindow> form3_;
  std::unique_ptr<FormViewWin32> view3_;
  std::unique_ptr<WindowLogWin32> log3_;
  std::unique_ptr<ScannerWindowLogic> logic3_;
  NetworkAdapters* host_ = nullptr;  // logic3_'s
  Scanner* scanner_ = nullptr;       // logic3_'s
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<DashboardServer> dashboard_;
  std::unique_ptr<ScannerTools> tools_;

  std::unique_ptr<WinWindow> form1_;
  std::unique_ptr<FormViewWin32> view1_;
  std::unique_ptr<WindowLogWin32> log1_;
  std::unique_ptr<SetupPage> setup_;
  bool setup_open_ = false;
};

}  // namespace kvr
