#include "setup_page/setup_page.h"

#include <exception>
#include <string>

#include "setup_page/reply_decoder.h"
#include "setup_page/setup_context.h"
#include "setup_page/setup_editors.h"
#include "setup_page/setup_exchange.h"
#include "setup_page/setup_session.h"

namespace kvr {

SetupPage::SetupPage(SessionState& session, Ports ports, const OperationPauses& pauses)
    : session_(session), ports_(ports) {
  exchange_ =
      std::make_unique<SetupExchange>(session_, state_, ports_.loop, ports_.tcp, ports_.dialogs,
                                      ports_.view, ports_.log, ports_.device_locks);
  context_ = std::make_unique<SetupContext>(SetupContext{session_, state_, ports_.loop, ports_.tcp,
                                                         ports_.dialogs, ports_.view, ports_.log,
                                                         *exchange_, pauses});
  exchange_->SetReplyHandler([this](ByteView reply) { DecodeSetupReply(*context_, reply); });
  session_logic_ = std::make_unique<SetupSession>(*context_, ports_.arp);
  editors_ = std::make_unique<SetupEditors>(*context_);
}

// Defined here because the header only forward-declares the classes held by unique_ptr, and
// deleting them needs their full definitions.
SetupPage::~SetupPage() = default;

namespace {

// Runs a user action: refused while a transfer holds the page; a failure that ends it is shown in
// the standard error box and the page goes on.
template <typename Action>
void RunGuarded(Dialogs& dialogs, Action&& action) {
  // A TransferError thrown by SendFrame or SendRaw derives from std::exception, so it ends the
  // action here instead of reaching the window's event code.
  try {
    action();
  } catch (const std::exception& e) {
    dialogs.ShowError(e.what());
  }
}

template <typename Action>
void RunUserAction(SetupPageState& state, Dialogs& dialogs, Action&& action) {
  // Tested before the action starts, so a refused click has no partial effect; a reset click
  // during a transfer, for example, shows the busy box and never asks for confirmation.
  if (state.TransferInProgress) {
    dialogs.MessageBox(std::string(kBusyText), std::string(kBusyTitle), Buttons::kOk,
                       Icon::kInformation);
    return;
  }
  RunGuarded(dialogs, action);
}

}  // namespace

void SetupPage::FormCreate() {
  session_logic_->FormCreate();
}
void SetupPage::FormActivate() {
  session_logic_->FormActivate();
}
// Not subject to the busy check: closing has to stop the session's timers and set PageClosed even
// during a transfer.
void SetupPage::FormClose() {
  session_logic_->FormClose();
}

void SetupPage::Image3Click() {
  RunUserAction(state_, ports_.dialogs, [this] { session_logic_->Image3Click(); });
}
void SetupPage::Image10Click() {
  RunUserAction(state_, ports_.dialogs, [this] { session_logic_->Image10Click(); });
}
void SetupPage::Image11Click() {
  RunUserAction(state_, ports_.dialogs, [this] { session_logic_->Image11Click(); });
}
void SetupPage::Image1Click() {
  RunUserAction(state_, ports_.dialogs, [this] { editors_->Image1Click(); });
}
void SetupPage::Image2Click() {
  RunUserAction(state_, ports_.dialogs, [this] { editors_->Image2Click(); });
}
void SetupPage::Image4Click() {
  RunUserAction(state_, ports_.dialogs, [this] { editors_->Image4Click(); });
}
void SetupPage::Image5Click() {
  RunUserAction(state_, ports_.dialogs, [this] { editors_->Image5Click(); });
}
void SetupPage::Image6Click() {
  RunUserAction(state_, ports_.dialogs, [this] { editors_->Image6Click(); });
}
void SetupPage::Image7Click() {
  RunUserAction(state_, ports_.dialogs, [this] { editors_->Image7Click(); });
}
void SetupPage::Image8Click() {
  RunUserAction(state_, ports_.dialogs, [this] { editors_->Image8Click(); });
}
void SetupPage::Image9Click() {
  RunUserAction(state_, ports_.dialogs, [this] { editors_->Image9Click(); });
}
// Only switches editors on and off, so it is not refused during a transfer.
void SetupPage::CheckBox1Click() {
  RunGuarded(ports_.dialogs, [this] { editors_->CheckBox1Click(); });
}

}  // namespace kvr
