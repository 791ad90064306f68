#pragma once
// What the parts of the setup page share: the session, the page state, the ports and the exchange.

#include <string_view>

#include "protocol/operations.h"
#include "runtime/debug_log.h"
#include "runtime/dialogs.h"
#include "runtime/event_loop.h"
#include "runtime/form1_controls.h"
#include "runtime/form_view.h"
#include "runtime/session_state.h"
#include "runtime/tcp_client.h"
#include "setup_page/setup_exchange.h"
#include "setup_page/setup_page_state.h"

namespace kvr {

struct SetupContext {
  SessionState& session;
  SetupPageState& state;
  EventLoop& loop;
  TcpClient& tcp;
  Dialogs& dialogs;
  FormView& view;
  DebugLog& log;
  SetupExchange& exchange;
  // The pauses of the page's operations: the device's own unless a test scales them down.
  OperationPauses pauses = kOperationPauses;
};

// Shown when the user confirmed an action but nothing could be sent because the device is not
// reachable.
inline constexpr std::string_view kNotReachableText =
    "Device not reachable, nothing was sent.\n    . Check the device and try again.";
inline constexpr std::string_view kNotReachableTitle = "Device not reachable";
// Shown when the user asks for something while a transfer holds the page.
inline constexpr std::string_view kBusyText =
    "A transfer is in progress.\n    . Please wait until it ends.";
inline constexpr std::string_view kBusyTitle = "Busy";
// Shown when the user asks for something while a request (a link, a presence check) is open.
inline constexpr std::string_view kDeviceBusyText =
    "The device is busy with a request.\n    . Please wait until it ends.";

// The busy text that fits what holds the page.
inline std::string_view BusyText(const SetupPageState& state) {
  return state.TransferInProgress ? kBusyText : kDeviceBusyText;
}

// Enables or disables the static address labels and edits together (Image2 stays enabled).
inline void EnableStaticIpFields(FormView& view, bool on) {
  for (std::string_view c :
       {form1::kStaticIpCaption, form1::kStaticMaskCaption, form1::kStaticGatewayCaption,
        form1::kStaticIpEdit, form1::kStaticMaskEdit, form1::kStaticGatewayEdit}) {
    view.SetEnabled(c, on);
  }
}

}  // namespace kvr
