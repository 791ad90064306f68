/*
 * Builds the logic objects behind the two windows from a Platform and each window's view, log and
 * dialogs, and starts them as they are made. CheckPlatform has to pass first, since the code after
 * it dereferences the required parts unchecked. RunHandler stops an exception from leaving an
 * event handler.
 */
#include "desktop/desktop_logic.h"

#include <stdexcept>
#include <utility>

#include "discovery/scanner.h"
#include "host/host_os.h"
#include "host/network_adapters.h"
#include "setup_page/setup_page.h"

namespace kvr {

void CheckPlatform(const Platform& p) {
  if (!p.loop || !p.scanner_tcp || !p.setup_tcp || !p.icmp || !p.arp || !p.adapters || !p.os) {
    throw std::invalid_argument("incomplete platform");
  }
}

void RunHandler(Dialogs& dialogs, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    dialogs.ShowError(e.what());
  } catch (...) {
    // Something not derived from std::exception has no what() to show, so the text is empty.
    dialogs.ShowError("");
  }
}

ScannerWindowLogic::ScannerWindowLogic(
    SessionState& session, Platform& platform, WindowParts window,
    std::function<void(const std::string& address)> open_setup_page) {
  host = std::make_unique<NetworkAdapters>(session, *platform.adapters, window.view, window.log,
                                           window.dialogs);
  // CheckPlatform does not cover url, so it must be set by now; device_locks may be null and stays
  // owned by platform.
  scanner = std::make_unique<Scanner>(
      session, ScannerPorts{*platform.loop, *platform.scanner_tcp, window.dialogs, window.view,
                            window.log, *platform.arp, *platform.icmp, *platform.url,
                            std::move(open_setup_page), platform.device_locks.get()});
  scanner->FormCreate();
  LogHostSystem(platform.os->Read(), session, window.log);
  host->RefreshAdapters();
}

// Defined here because unique_ptr can delete Scanner and NetworkAdapters only where their types
// are complete.
ScannerWindowLogic::~ScannerWindowLogic() = default;

std::unique_ptr<SetupPage> MakeSetupPageLogic(SessionState& session, Platform& platform,
                                              WindowParts page) {
  auto setup = std::make_unique<SetupPage>(
      session, SetupPage::Ports{*platform.loop, *platform.setup_tcp, page.dialogs, page.view,
                                page.log, *platform.arp, platform.device_locks.get()});
  setup->FormCreate();
  return setup;
}

}  // namespace kvr
