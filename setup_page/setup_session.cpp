#include "setup_page/setup_session.h"

#include <optional>
#include <string>

#include "protocol/text.h"
#include "protocol/vendor_check.h"
#include "runtime/form1_controls.h"
#include "setup_page/session_texts.h"

namespace kvr {

using namespace session_text;

SetupSession::SetupSession(SetupContext& context, ArpResolver& arp)
    : ctx_(context),
      arp_(arp),
      timer1_(context.loop.CreateTimer()),
      timer2_(context.loop.CreateTimer()),
      timer3_(context.loop.CreateTimer()),
      restart_timer_(context.loop.CreateTimer()) {
  timer1_->SetInterval(kResendWatchMs);
  timer1_->SetCallback([this] { Timer1Timer(); });
  timer1_->Start();
  timer2_->SetInterval(kFirstLinkMs);
  timer2_->SetCallback([this] { Timer2Timer(); });
  timer3_->SetInterval(kPresenceWatchMs);
  timer3_->SetCallback([this] { Timer3Timer(); });
  restart_timer_->SetInterval(kRestartTickMs);
  restart_timer_->SetCallback([this] { RestartTick(); });
  ctx_.exchange.SetRelinkScheduler([this](int ms) {
    // An exchange that ends after the page closed schedules nothing.
    if (!ctx_.state.PageActivated) return;
    timer2_->SetInterval(ms);
    timer2_->Start();
  });
}

SetupSession::~SetupSession() = default;

void SetupSession::FormCreate() {
  ctx_.view.SetFontColor(form1::kRssiLabel, kRssiPink);
}

void SetupSession::FormActivate() {
  ctx_.log.Append(kFormStartLog);
  // A message box closing over the page activates it again; the session is not restarted.
  if (ctx_.state.PageActivated) return;
  ctx_.state.PageActivated = true;
  ctx_.state.PageClosed = false;
  ctx_.state.RestartAcknowledged = false;
  // A link reply that was still on its way when the page last closed may have marked the
  // editors as filled; this showing fills them from its own first link.
  ctx_.state.SettingsShown = false;

  ctx_.state.PendingCommand = 0;
  ctx_.view.SetPanelText(form1::kStatusBar1, 1, "");
  ctx_.state.LocalIp = ctx_.session.LocalIp;
  ctx_.session.TargetIp = ctx_.session.SelectedDeviceIp;
  ctx_.log.Append(std::string(kLocalIpLog) + ctx_.state.LocalIp);
  ctx_.view.SetPanelText(form1::kStatusBar2, 0, std::string(kLocalIpPanel) + ctx_.state.LocalIp);
  ctx_.view.SetText(form1::kDeviceLabel, "");
  ctx_.view.SetText(form1::kLocationLabel, "");
  ctx_.state.DeviceReachable = true;
  ctx_.view.SetPanelText(form1::kStatusBar1, 1,
                         std::string(kTargetIpPanel) + ctx_.session.TargetIp);
  timer2_->SetInterval(kFirstLinkMs);
  timer2_->Start();
}

void SetupSession::FormClose() {
  ctx_.state.PageActivated = false;
  // Whatever is in flight when the page closes (an exchange waiting for its reply, a refusal about
  // to be re-sent, a device restarting) sends nothing more.
  ctx_.state.PageClosed = true;
  ctx_.state.RestartAcknowledged = false;
  timer3_->Stop();
  timer2_->Stop();
  restart_timer_->Stop();
  ctx_.state.SettingsShown = false;
}

void SetupSession::Timer1Timer() {
  // The re-send watch is armed by no request: a time-out already schedules a new link, and a
  // refused request is re-sent by the reply decoder within its bound. The tick only notices a
  // device that acknowledged a reboot or a reset, whichever action asked for it.
  if (ctx_.state.RestartAcknowledged && !ctx_.state.PageClosed) BeginRestartWait();
}

void SetupSession::BeginRestartWait() {
  ctx_.state.RestartAcknowledged = false;
  restart_started_ = ctx_.loop.NowMs();
  restart_next_look_ = restart_started_ + kRestartFirstLookMs;
  restart_seen_away_ = false;
  restart_timer_->Start();
  // The acknowledgement ("M4 Reset Execute!", "Flash Config been kill!") stays on the panel for
  // now; the time left follows it.
}

void SetupSession::StopRestartWait() {
  restart_timer_->Stop();
}

void SetupSession::RestartSeenAway() {
  if (restart_seen_away_) return;
  restart_seen_away_ = true;
  restart_links_seen_ = ctx_.state.LinkedReplies;
  // The restarted device may carry other settings and firmware: its record fills the page anew.
  ctx_.state.SettingsShown = false;
}

void SetupSession::RestartBack() {
  StopRestartWait();
  ctx_.view.SetPanelText(form1::kStatusBar2, 0, kRestartBack);
}

void SetupSession::RestartTick() {
  if (restart_seen_away_ && ctx_.state.LinkedReplies != restart_links_seen_) return RestartBack();
  const int64_t now = ctx_.loop.NowMs();
  const int64_t elapsed = now - restart_started_;
  const int64_t left = kRestartWaitMs - elapsed;
  if (left <= 0) {
    StopRestartWait();
    ctx_.view.SetPanelText(form1::kStatusBar2, 0, kRestartGone);
    return;
  }
  if (elapsed >= kRestartTextStandsMs) {
    ctx_.view.SetPanelText(form1::kStatusBar2, 0,
                           std::string(kRestartWaitHead) + std::to_string((left + 999) / 1000) +
                               std::string(kRestartWaitTail));
  }
  if (elapsed >= kRestartRebootMs) RestartSeenAway();
  // Only an idle page looks: a user's exchange or transfer is never delayed by it. A tick that
  // comes inside a look's own wait only shows the time.
  if (restart_looking_ || now < restart_next_look_ || ctx_.state.ConnectionOpen ||
      ctx_.state.TransferInProgress) {
    return;
  }
  restart_looking_ = true;
  const std::optional<bool> up = ctx_.exchange.AcceptsConnection(kRestartLookConnectMs);
  if (up && *up && restart_seen_away_ && restart_timer_->IsActive()) ctx_.exchange.SendLink();
  restart_looking_ = false;
  restart_next_look_ = ctx_.loop.NowMs() + kRestartLookEveryMs;
  if (!restart_timer_->IsActive()) return;  // the page closed, or the wait ended meanwhile
  if (up && !*up) RestartSeenAway();
  if (restart_seen_away_ && ctx_.state.LinkedReplies != restart_links_seen_) RestartBack();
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
      // The neighbour table keeps a vanished device's entry for a while (stale, delay, probe):
      // only then does the device have to take a connection to count as present. An entry
      // confirmed lately needs no connection, so a present device is left alone. A busy client
      // means an exchange is in progress.
      if (arp_.EntryUnconfirmed(*ParseIpv4(address)) &&
          !ctx_.exchange.AcceptsConnection(kPresenceConfirmMs).value_or(true)) {
        ctx_.log.Append(kNoConnectionLog);
        caption = kDeviceNotFound;
        break;
      }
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
  ctx_.view.SetText(form1::kDeviceLabel, caption);
  ctx_.view.SetFontColor(form1::kDeviceLabel, kRed);
  ctx_.view.SetText(form1::kLocationLabel, "");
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
    ctx_.dialogs.MessageBox(std::string(BusyText(ctx_.state)), std::string(kBusyTitle),
                            Buttons::kOk, Icon::kInformation);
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
  ShowActionOutcome(kResetComplete, kResetRefused, kResetNoReply);
}

void SetupSession::Image11Click() {
  if (ctx_.dialogs.MessageBox(std::string(kRebootConfirm), std::string(kConfirmTitle),
                              Buttons::kYesNo, Icon::kQuestion) != Answer::kYes) {
    return;
  }
  if (!CanSendConfirmed()) return;
  ctx_.exchange.SendReboot();
  ShowActionOutcome(kRebootComplete, kRebootRefused, kRebootNoReply);
}

void SetupSession::ShowActionOutcome(std::string_view done, std::string_view refused,
                                     std::string_view no_reply) {
  // The done box only when the device acknowledged; re-sent refusals end as a refusal.
  switch (ctx_.state.LastOutcome) {
    case ReplyOutcome::kAcknowledged:
      ctx_.dialogs.MessageBox(std::string(done), std::string(kInformationTitle), Buttons::kOk,
                              Icon::kInformation);
      return;
    case ReplyOutcome::kRefused:
      ctx_.dialogs.MessageBox(std::string(refused), std::string(kErrorTitle), Buttons::kOk,
                              Icon::kError);
      return;
    case ReplyOutcome::kNone:
      ctx_.dialogs.MessageBox(std::string(no_reply), std::string(kErrorTitle), Buttons::kOk,
                              Icon::kError);
      return;
  }
}

}  // namespace kvr
