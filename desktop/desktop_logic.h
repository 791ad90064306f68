#pragma once
// The desktop program's logic over its two windows, made and started in the program's start-up
// order. Each front end builds its windows and their views, then the logic through these; the
// logic objects are made nowhere else.

#include <functional>
#include <memory>
#include <string>

#include "desktop/app_platform.h"
#include "runtime/debug_log.h"
#include "runtime/dialogs.h"
#include "runtime/form_view.h"
#include "runtime/session_state.h"

namespace kvr {

class NetworkAdapters;
class Scanner;
class SetupPage;

// Throws std::invalid_argument when a part the program cannot run without is missing (the front
// end puts in its own browser opener and message boxes where none are given).
void CheckPlatform(const Platform& platform);

// Runs a window's event handler; a failure that ends it goes to the standard error box and the
// program goes on.
void RunHandler(Dialogs& dialogs, const std::function<void()>& handler);

// What the logic of one window works through.
struct WindowParts {
  FormView& view;
  DebugLog& log;
  Dialogs& dialogs;
};

// The scanner window's logic. Making it is the window's creation: the device list is emptied, the
// host system logged and the adapters listed.
struct ScannerWindowLogic {
  ScannerWindowLogic(SessionState& session, Platform& platform, WindowParts window,
                     std::function<void(const std::string& address)> open_setup_page);
  ~ScannerWindowLogic();
  ScannerWindowLogic(const ScannerWindowLogic&) = delete;
  ScannerWindowLogic& operator=(const ScannerWindowLogic&) = delete;

  std::unique_ptr<NetworkAdapters> host;
  std::unique_ptr<Scanner> scanner;
};

// The setup page's logic, made and created with the (hidden) page.
std::unique_ptr<SetupPage> MakeSetupPageLogic(SessionState& session, Platform& platform,
                                              WindowParts page);

}  // namespace kvr
