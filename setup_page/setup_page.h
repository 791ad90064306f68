#pragma once
// The setup page's logic: every event handler of the page, as the window binds them.

#include <memory>

#include "protocol/operations.h"
#include "runtime/debug_log.h"
#include "runtime/dialogs.h"
#include "runtime/event_loop.h"
#include "runtime/form_view.h"
#include "runtime/network_probe.h"
#include "runtime/session_state.h"
#include "runtime/shared_device_lock.h"
#include "runtime/tcp_client.h"
#include "setup_page/setup_page_state.h"

namespace kvr {

class SetupExchange;
class SetupSession;
class SetupEditors;
struct SetupContext;

class SetupPage {
 public:
  struct Ports {
    EventLoop& loop;
    TcpClient& tcp;
    Dialogs& dialogs;
    FormView& view;
    DebugLog& log;
    ArpResolver& arp;
    // Optional: the devices' locks shared with our other programs (see SetupExchange).
    SharedDeviceLocks* device_locks = nullptr;
  };
  // `pauses`: those of the device's operations; tests against the simulator scale them down.
  SetupPage(SessionState& session, Ports ports, const OperationPauses& pauses = kOperationPauses);
  ~SetupPage();

  void FormCreate();
  void FormActivate();
  void FormClose();
  // Device actions and the presence watch.
  void Image3Click();   // "Find me"
  void Image10Click();  // reset to defaults
  void Image11Click();  // reboot
  // Editors.
  void Image1Click();  // Modbus port
  void Image2Click();  // static address
  void Image4Click();  // firmware update
  void Image5Click();  // access point
  void Image6Click();  // station
  void Image7Click();  // Wi-Fi mode
  void Image8Click();  // web key
  void Image9Click();  // location
  void CheckBox1Click();

  SetupPageState& state() { return state_; }

 private:
  SessionState& session_;
  Ports ports_;
  SetupPageState state_;
  std::unique_ptr<SetupExchange> exchange_;
  std::unique_ptr<SetupContext> context_;
  std::unique_ptr<SetupSession> session_logic_;
  std::unique_ptr<SetupEditors> editors_;
};

}  // namespace kvr
