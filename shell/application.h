#pragma once
// The program: session state, the outside world's ports, the two windows and the logic behind
// them, created in start-up order, with every widget event bound to its handler.

#include <functional>
#include <memory>
#include <string>

#include "desktop/app_platform.h"
#include "runtime/session_state.h"

namespace kvr {

class Form1;
class Form3;
class LogMirror;
class NetworkAdapters;
class FormViewQt;
class Scanner;
class ScannerExtras;
struct ScannerWindowLogic;
class SetupPage;
class WindowLog;

class Application {
 public:
  // Builds everything in start-up order: the scanner window (its creation empties the device
  // list, logs the host system and lists the adapters), then the hidden setup page. The
  // QApplication must exist and LoadWindowFonts must have run.
  explicit Application(Platform platform, LogMirror* mirror = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Shows the main window at the centre of the desktop; its activation follows.
  void Show();
  // Shows the setup page modally for one device; returns when the page is closed.
  void OpenSetupPage(const std::string& address);

  SessionState& Session() { return session_; }
  Form3& ScannerWindow() { return *form3_; }
  Form1& SetupWindow() { return *form1_; }
  NetworkAdapters& Host() { return *host_; }
  Scanner& ScannerLogic() { return *scanner_; }
  ScannerExtras& ScannerWindowExtras() { return *extras_; }
  SetupPage& SetupLogic() { return *setup_; }
  Platform& Parts() { return platform_; }

 private:
  void BindScannerWindow();
  void BindSetupPage();
  // Runs a handler; a failure that ends it goes to the standard error box and the program goes on.
  static void Handle(Dialogs& dialogs, const std::function<void()>& handler);

  SessionState session_;
  Platform platform_;

  std::unique_ptr<Form3> form3_;
  std::unique_ptr<FormViewQt> view3_;
  std::unique_ptr<WindowLog> log3_;
  std::unique_ptr<ScannerWindowLogic> logic3_;
  NetworkAdapters* host_ = nullptr;  // logic3_'s
  Scanner* scanner_ = nullptr;       // logic3_'s
  std::unique_ptr<ScannerExtras> extras_;

  std::unique_ptr<Form1> form1_;
  std::unique_ptr<FormViewQt> view1_;
  std::unique_ptr<WindowLog> log1_;
  std::unique_ptr<SetupPage> setup_;
};

}  // namespace kvr
