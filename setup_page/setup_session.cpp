#include "setup_page/setup_session.h"

#include <string>

#include "protocol/text.h"
#include "protocol/vendor_check.h"
#include "setup_page/session_texts.h"

namespace kvr {

using namespace session_text;

SetupSession::SetupSession(SetupContext& context, ArpResolver& arp)
    : ctx_(context),
      arp_(arp),
      timer1_(context.loop.CreateTimer()),
      timer2_(context.loop.CreateTimer()),
      timer3_(context.loop.CreateTimer()) {
  timer1_->SetInterval(kResendWatchMs);
  timer1_->SetCallback([this] { Timer1Timer(); });
  timer1_->Start();
  timer2_->SetInterval(kFirstLinkMs);
  timer2_->SetCallback([this] { Timer2Timer(); });
  timer3_->SetInterval(kPresenceWatchMs);
  timer3_->SetCallback([this] { Timer3Timer(); });
  ctx_.exchange.SetRelinkScheduler([this](int ms) {
    timer2_->SetInterval(ms);
    timer2_->Start();
  });
}

SetupSession::~SetupSession() = default;

void SetupSession::FormCreate() {
  ctx_.view.SetFontColor(kRssiLabel, kRssiPink);
}

void SetupSession::FormActivate() {
  ctx_.log.Append(kFormStartLog);
  // A message box closing over the page activates it again; the session is not restarted.
  if (ctx_.state.PageActivated) return;
  ctx_.state.PageActivated = true;
  // A link reply that was still on its way when the page last closed may have marked the
  // editors as filled; this showing fills them from its own first link.
  ctx_.state.SettingsShown = false;

  ctx_.state.PendingCommand = 0;
  ctx_.view.SetPanelText(kStatusBar1, 1, "");
  ctx_.state.LocalIp = ctx_.session.LocalIp;
  ctx_.session.TargetIp = ctx_.session.SelectedDeviceIp;
  ctx_.log.Append(std::string(kLocalIpLog) + ctx_.state.LocalIp);
  ctx_.view.SetPanelText(kStatusBar2, 0, std::string(kLocalIpPanel) + ctx_.state.LocalIp);
  ctx_.view.SetText(kDeviceLabel, "");
  ctx_.view.SetText(kLocationLabel, "");
  ctx_.state.DeviceReachable = true;
  ctx_.view.SetPanelText(kStatusBar1, 1, std::string(kTargetIpPanel) + ctx_.session.TargetIp);
  timer2_->SetInterval(kFirstLinkMs);
  timer2_->Start();
}

void SetupSession::FormClose() {
  ctx_.state.PageActivated = false;
  timer3_->Stop();
  // A re-link still due would otherwise go out after the page closed and mark the next showing's
  // editors as filled.
  timer2_->Stop();
  ctx_.state.SettingsShown = false;
}

void SetupSession::Timer1Timer() {
  // The re-send watch is armed by no request: a time-out already schedules a new link, and a
  // refused request is re-sent by the reply decoder within its bound. The tick does nothing.
}

void SetupSession::Timer2Timer() {
  timer2_->Stop();
  ctx_.exchange.SendLink();
}

void SetupSession::Timer3Timer() {
  if (!ctx_.state.DeviceReachable) {
    ctx_.log.Append(kRegetLog);
    if (ArpCheck()) ctx_.exchange.SendLink();
    return;
  }
  ArpCheck();
}

bool SetupSession::ArpCheck() {
  const std::string& address = ctx_.session.TargetIp;
  ctx_.log.Append(std::string(kArpCheckLog) + address);

  MacBytes mac = kMacNotFound;
  if (auto destination = ParseIpv4(address)) {
    mac = arp_.Resolve(*destination, ParseIpv4(ctx_.state.LocalIp).value_or(0));
  }
  ctx_.log.Append(MacText(mac));

  const MacVerdict verdict = ClassifyMac(mac);
  std::string_view caption;
  switch (verdict.outcome) {
    case MacOutcome::kPass:
      ctx_.log.Append(kArpDoneLog);
      timer3_->SetInterval(kPresenceWatchMs);
      ctx_.state.DeviceReachable = true;
      return true;
    case MacOutcome::kOutOfRange:
      return false;
    case MacOutcome::kNotFound:
      caption = kDeviceNotFound;
      break;
    case MacOutcome::kPrefixMismatch:
      ctx_.log.Append(std::string(kArpErrLog) + Hex2(verdict.received) +
                      std::string(kArpErrSeparator) + Hex2(verdict.expected));
      caption = kNotOfFamily;
      break;
    case MacOutcome::kNotOfFamily:
      caption = kNotOfFamily;
      break;
  }
  ctx_.view.SetText(kDeviceLabel, caption);
  ctx_.view.SetFontColor(kDeviceLabel, kRed);
  ctx_.view.SetText(kLocationLabel, "");
  ctx_.state.DeviceReachable = false;
  timer3_->SetInterval(kPresenceRetryMs);
  return false;
}

void SetupSession::Image3Click() {
  if (!ctx_.state.DeviceReachable) return;
  // The presence watch runs from the first "Find me" on; each press begins its period anew.
  timer3_->Stop();
  timer3_->Start();
  ctx_.exchange.SendLocate();
}

bool SetupSession::CanSendConfirmed() {
  // The closing box says the request went out; say so only when it can.
  if (!ctx_.state.DeviceReachable) {
    ctx_.dialogs.MessageBox(std::string(kNotReachableText), std::string(kNotReachableTitle),
                            Buttons::kOk, Icon::kError);
    return false;
  }
  if (ctx_.state.ConnectionOpen) {
    ctx_.dialogs.MessageBox(std::string(kBusyText), std::string(kBusyTitle), Buttons::kOk,
                            Icon::kInformation);
    return false;
  }
  return true;
}

void SetupSession::Image10Click() {
  if (ctx_.dialogs.MessageBox(std::string(kResetConfirm), std::string(kConfirmTitle),
                              Buttons::kYesNo, Icon::kQuestion) != Answer::kYes) {
    return;
  }
  if (!CanSendConfirmed()) return;
  ctx_.exchange.SendResetDefault(kResetDefaultMode);
  ctx_.dialogs.MessageBox(std::string(kResetComplete), std::string(kInformationTitle), Buttons::kOk,
                          Icon::kInformation);
}

void SetupSession::Image11Click() {
  if (ctx_.dialogs.MessageBox(std::string(kRebootConfirm), std::string(kConfirmTitle),
                              Buttons::kYesNo, Icon::kQuestion) != Answer::kYes) {
    return;
  }
  if (!CanSendConfirmed()) return;
  ctx_.exchange.SendReboot();
  ctx_.dialogs.MessageBox(std::string(kRebootComplete), std::string(kInformationTitle),
                          Buttons::kOk, Icon::kInformation);
}

}  // namespace kvr
