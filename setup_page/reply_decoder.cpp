#include "setup_page/reply_decoder.h"

#include <optional>
#include <string>

#include "protocol/link_reply.h"
#include "protocol/model_table.h"
#include "protocol/operations.h"
#include "protocol/replies.h"
#include "protocol/text.h"
#include "runtime/form1_controls.h"
#include "setup_page/session_texts.h"

namespace kvr {

namespace {

using namespace session_text;

void ShowStatus(SetupContext& ctx, std::string_view text) {
  ctx.view.SetPanelText(form1::kStatusBar2, 0, text);
}

void DecodeLinkReply(SetupContext& ctx, ByteView reply) {
  SetupPageState& state = ctx.state;
  FormView& view = ctx.view;
  DeviceInfo info = ParseLinkReply(reply);

  state.PendingCommand = 0;
  view.SetFontColor(form1::kDeviceLabel, kTeal);
  view.SetPanelText(form1::kStatusBar1, 0, kLinked);

  // Model and firmware path always follow the reply that came, so a device never inherits the
  // previous one's.
  state.KnownModel = false;
  const ModelRow& row = LookupModel(info.device_type_code);
  view.SetText(form1::kDeviceLabel, row.setup_name);
  state.KnownModel = row.known_model;

  // A reply from another device (or one too short to carry an address) stops here.
  const std::optional<uint32_t> target = ParseIpv4(ctx.session.TargetIp);
  const ReplyCheck check = target && Ipv4Text(*target) == ctx.session.TargetIp
                               ? CheckLinkReply(reply, *target)
                               : ReplyCheck::kOtherDevice;
  if (check == ReplyCheck::kOtherDevice) return;

  // A record cut short after the address would show zeros for what it lacks and lock the editors
  // on them: none of its fields are taken.
  if (check == ReplyCheck::kCut) {
    ShowStatus(ctx, std::string(kLinkIncompleteHead) + std::to_string(reply.size()) +
                        std::string(kLinkIncompleteTail));
    return;
  }

  view.SetPanelText(form1::kStatusBar1, 0, std::string(kMacPrefix) + info.MacText());
  view.SetFontColor(form1::kLocationLabel, kPurple);
  view.SetText(form1::kLocationLabel, std::string(kLocationPrefix) + Cp1252ToUtf8(info.location));
  view.SetPanelText(form1::kStatusBar2, 1, std::string(kFirmwarePrefix) + info.FirmwareText());

  // A key is only carried when its type is not open; otherwise the one known before stays.
  if (ApKeyTypeOf(info.ap_key_type) == kKeyTypeOpen) info.ap_key = state.DeviceSettings.ap_key;
  if (StaKeyTypeOf(info.sta_key_type) == kKeyTypeOpen) info.sta_key = state.DeviceSettings.sta_key;
  state.DeviceSettings = info;

  if (auto dbm = info.RssiDbm()) {
    view.SetText(form1::kRssiLabel,
                 std::string(kRssiPrefix) + std::to_string(*dbm) + std::string(kRssiUnit));
  }
  // Only the first link reply of a showing fills the editors, so what the user typed stays.
  if (!state.SettingsShown) FillEditors(view, state.DeviceSettings);

  state.DeviceReachable = true;
  state.SettingsShown = true;
  state.PendingCommand = 0;
  ++state.LinkedReplies;
}

void DecodeVerifyReply(SetupContext& ctx, ByteView reply) {
  // The device reports the low 32 bits of its sum; they are compared with those of the image's.
  const ReplyCheck check = CheckVerifyReply(reply, ctx.state.ImageChecksum & 0xFFFFFFFFu);
  ctx.state.LastVerify =
      check == ReplyCheck::kRefused ? VerifyOutcome::kRefused : VerifyOutcome::kOffTopic;
  if (check == ReplyCheck::kAccepted || check == ReplyCheck::kMismatch) {
    const bool match = check == ReplyCheck::kAccepted;
    ctx.state.LastVerify = match ? VerifyOutcome::kMatch : VerifyOutcome::kMismatch;
    if (match) {
      ShowStatus(ctx, kVerifyMatch);
      ctx.dialogs.MessageBox(std::string(kVerifyMatch), std::string(kVerifyMatch), Buttons::kOk,
                             Icon::kNone);
      ctx.exchange.SendReboot();
    } else {
      ShowStatus(ctx, kVerifyMismatch);
      ctx.dialogs.MessageBox(std::string(kVerifyMismatch), std::string(kVerifyMismatch),
                             Buttons::kOk, Icon::kError);
    }
  }
  ctx.state.PendingCommand = 0;
}

}  // namespace

void FillEditors(FormView& view, const DeviceInfo& s) {
  view.SetText(form1::kApSsidEdit, Cp1252ToUtf8(s.ap_ssid));
  if (ApKeyTypeOf(s.ap_key_type) == kKeyTypeWpa) {
    view.SetChecked(form1::kApWpaRadio, true);
  } else {
    view.SetChecked(form1::kApOpenRadio, true);
    view.SetText(form1::kApKeyEdit, "");
  }

  view.SetText(form1::kStationSsidEdit, Cp1252ToUtf8(s.sta_ssid));
  if (StaKeyTypeOf(s.sta_key_type) == kKeyTypeOpen) {
    view.SetChecked(form1::kStationOpenRadio, true);
    view.SetText(form1::kStationKeyEdit, "");
  } else if (StaKeyTypeOf(s.sta_key_type) == kKeyTypeWep) {
    view.SetChecked(form1::kStationWepRadio, true);
  } else {
    view.SetChecked(form1::kStationWpaRadio, true);
  }

  view.SetText(form1::kLocationEdit, Cp1252ToUtf8(s.location));
  view.SetText(form1::kModbusPortEdit, std::to_string(s.modbus_port));
  view.SetChecked(s.wifi_mode != 0 ? form1::kApModeRadio : form1::kStationModeRadio, true);

  EnableStaticIpFields(view, s.static_ip_enabled);
  if (s.static_ip_enabled) {
    view.SetChecked(form1::kStaticIpCheck, true);
    view.SetText(form1::kStaticIpEdit, DottedText(s.static_ip));
    view.SetText(form1::kStaticMaskEdit, DottedText(s.static_mask));
    view.SetText(form1::kStaticGatewayEdit, DottedText(s.static_gateway));
  } else {
    view.SetText(form1::kStaticIpEdit, "");
    view.SetText(form1::kStaticMaskEdit, kDefaultMask);
    view.SetText(form1::kStaticGatewayEdit, "");
  }
}

void DecodeSetupReply(SetupContext& ctx, ByteView reply) {
  if (CheckMagicReply(reply) == ReplyCheck::kNoMagic) {
    ShowStatus(ctx, kBadHeader);
    if (ctx.state.PendingCommand == CMD_VERIFY_IMAGE)
      ctx.state.LastVerify = VerifyOutcome::kInvalid;
    return;
  }
  const bool accepted = IsAcknowledged(reply);
  const uint8_t pending = ctx.state.PendingCommand;
  if (pending == CMD_LOCATE || pending == CMD_REBOOT || pending == CMD_DELETE_FILE ||
      pending == CMD_RESET_DEFAULT) {
    ctx.state.LastOutcome = accepted ? ReplyOutcome::kAcknowledged : ReplyOutcome::kRefused;
    // The device is away until it has started again; the session waits for it.
    if (accepted && (pending == CMD_REBOOT || pending == CMD_RESET_DEFAULT)) {
      ctx.state.RestartAcknowledged = true;
    }
  }
  switch (pending) {
    case CMD_LOCATE:
      if (!accepted) return ctx.exchange.RetryPending();
      ctx.state.PendingCommand = 0;
      ShowStatus(ctx, kLocateDone);
      return;
    case CMD_LINK:
      if (!accepted) return ctx.exchange.RetryPending();
      return DecodeLinkReply(ctx, reply);
    case CMD_VERIFY_IMAGE:
      return DecodeVerifyReply(ctx, reply);
    case CMD_REBOOT:
      if (!accepted) return ctx.exchange.RetryPending();
      ctx.state.PendingCommand = 0;
      ShowStatus(ctx, kRebootDone);
      return;
    case CMD_DELETE_FILE:
      if (!accepted) return;
      ctx.state.PendingCommand = 0;
      ShowStatus(ctx, kDeleteDone);
      return;
    case CMD_RESET_DEFAULT:
      if (!accepted) return;
      ctx.state.PendingCommand = 0;
      ShowStatus(ctx, kResetDone);
      return;
    default:
      // None awaited, or a command whose reply carries nothing to act on (Wi-Fi mode, web key).
      return;
  }
}

}  // namespace kvr
