#include "setup_page/setup_editors.h"

#include <array>
#include <optional>
#include <string>

#include "protocol/config_files.h"
#include "protocol/dotted_quad.h"
#include "protocol/operations.h"
#include "protocol/text.h"
#include "protocol/validators.h"
#include "runtime/form1_controls.h"
#include "setup_page/editor_texts.h"
#include "setup_page/file_transfer.h"
#include "setup_page/firmware_update.h"

namespace kvr {
namespace {

namespace et = editor_text;

// A text field as the device receives it: its 8-bit bytes, or nothing when a character has no
// place in the code page.
std::optional<std::string> ToDeviceText(const std::string& utf8) {
  return Utf8ToCp1252(utf8).bytes;
}

// Any value that is neither open nor WEP is named WPA, matching the default in WirelessEditor.
std::string_view KeyTypeName(uint8_t key_type) {
  switch (key_type) {
    case kKeyTypeOpen:
      return et::kKeyTypeOpenName;
    case kKeyTypeWep:
      return et::kKeyTypeWepName;
    default:
      return et::kKeyTypeWpaName;
  }
}

}  // namespace

// Works on code page bytes, where one byte is one character, so a multi-byte UTF-8 character is
// never cut in half; the two visible ends are converted back for the box. An eight-character key
// such as "secret12" becomes "s******2": one, six asterisks, one.
std::string MaskedKey(const std::string& utf8) {
  const std::optional<std::string> bytes = Utf8ToCp1252(utf8).bytes;
  // A key that the device could not take is shown as asterisks only, one per byte of the text.
  if (!bytes) return std::string(utf8.size(), '*');
  // Also guards the subtraction below: for a size of 0 or 1, size() - 2 would wrap around to a
  // huge count.
  if (bytes->size() <= 2) return std::string(bytes->size(), '*');
  return Cp1252ToUtf8(bytes->substr(0, 1)) + std::string(bytes->size() - 2, '*') +
         Cp1252ToUtf8(bytes->substr(bytes->size() - 1));
}

// Keeps a reference only, so the context must outlive this object.
SetupEditors::SetupEditors(SetupContext& context) : ctx_(context) {}
SetupEditors::~SetupEditors() = default;

bool SetupEditors::RefuseWhileBusy() {
  // A click can run nested inside a transfer or an exchange that keeps the loop running; its own
  // writes would then share the one client with the one in progress.
  if (!ctx_.state.TransferInProgress && !ctx_.state.ConnectionOpen) return false;
  // BusyText looks at TransferInProgress first, so the transfer text is shown when both flags are
  // set.
  ctx_.dialogs.MessageBox(std::string(BusyText(ctx_.state)), std::string(kBusyTitle), Buttons::kOk,
                          Icon::kInformation);
  return true;
}

// Only an explicit yes counts; any other answer from the box is taken as a refusal.
bool SetupEditors::Confirm(const std::string& text) {
  return ctx_.dialogs.MessageBox(text, std::string(et::kConfirmTitle), Buttons::kYesNo,
                                 Icon::kQuestion) == Answer::kYes;
}

void SetupEditors::ShowInputError(std::string_view text) {
  ctx_.dialogs.MessageBox(std::string(text), std::string(et::kErrorTitle), Buttons::kOk,
                          Icon::kError);
}

void SetupEditors::ShowDone(std::string_view text) {
  ctx_.dialogs.MessageBox(std::string(text), std::string(et::kInformationTitle), Buttons::kOk,
                          Icon::kInformation);
}

// Relies on the flag that DecodeLinkReply sets after a matching link reply; it does not contact
// the device itself. Callers ask after the confirmation, so the answer is as fresh as possible
// when sending starts.
bool SetupEditors::ReachableOrTell() {
  if (ctx_.state.DeviceReachable) return true;
  ctx_.dialogs.MessageBox(std::string(kNotReachableText), std::string(kNotReachableTitle),
                          Buttons::kOk, Icon::kError);
  return false;
}

void SetupEditors::WirelessEditor(bool station) {
  if (RefuseWhileBusy()) return;
  const std::string ssid_text =
      ctx_.view.Text(station ? form1::kStationSsidEdit : form1::kApSsidEdit);
  const std::string key_text = ctx_.view.Text(station ? form1::kStationKeyEdit : form1::kApKeyEdit);
  const std::optional<std::string> ssid = ToDeviceText(ssid_text);
  const std::optional<std::string> key = ToDeviceText(key_text);
  if (ssid && !ssid->empty()) ctx_.log.Append(std::to_string(ssid->size()));
  if (key && !key->empty()) ctx_.log.Append(std::to_string(key->size()));

  uint8_t key_type = kKeyTypeWpa;
  if (ctx_.view.Checked(station ? form1::kStationOpenRadio : form1::kApOpenRadio)) {
    key_type = kKeyTypeOpen;
  } else if (station && ctx_.view.Checked(form1::kStationWepRadio)) {
    key_type = kKeyTypeWep;
  }

  // An open network ignores the key field, whatever it holds.
  const bool key_usable = key_type == kKeyTypeOpen || key.has_value();
  if (!ssid || !key_usable ||
      !IsAcceptedWirelessInput(*ssid, key_type, key_type == kKeyTypeOpen ? "" : *key)) {
    ShowInputError(et::kWirelessError);
    return;
  }

  const std::string confirm = std::string(station ? et::kStaConfirmHead : et::kApConfirmHead) +
                              ssid_text + "\n" + std::string(et::kTypeLine) +
                              std::to_string(key_type) + "] " + std::string(KeyTypeName(key_type)) +
                              "\n" + std::string(et::kKeyLine) + MaskedKey(key_text);
  if (!Confirm(confirm)) return;
  if (!ReachableOrTell()) return;

  const KeySetting key_setting{key_type, key_type == kKeyTypeOpen ? std::string_view{} : *key};
  const OperationPlan plan = station ? PlanStation(key_setting, key_type, *ssid, ctx_.pauses)
                                     : PlanAccessPoint(key_setting, *ssid, ctx_.pauses);
  {
    TransferHold hold(ctx_.state);
    const std::string_view key_file = station ? kStaKeyFile : kApKeyFile;
    RunOperationPlan(ctx_, plan, [&](std::string_view path) {
      if (path == key_file) {
        ctx_.log.Append(station ? et::kLogStaKey : et::kLogApKey);
      } else if (path == kStaKeyTypeFile) {
        ctx_.log.Append(std::string(et::kLogStaKeyType) + std::to_string(key_type));
      } else {
        ctx_.log.Append(std::string(station ? et::kLogStaSsid : et::kLogApSsid) + ssid_text);
      }
    });
  }
  ShowDone(station ? et::kStaDone : et::kApDone);
}

void SetupEditors::Image5Click() {
  WirelessEditor(false);
}

void SetupEditors::Image6Click() {
  WirelessEditor(true);
}

void SetupEditors::Image7Click() {
  if (RefuseWhileBusy()) return;
  const bool access_point = ctx_.view.Checked(form1::kApModeRadio);
  if (!Confirm(std::string(et::kModeConfirmHead) +
               std::string(access_point ? et::kModeApName : et::kModeStationName) +
               std::string(et::kModeConfirmTail))) {
    return;
  }
  // Claiming a completed mode change when nothing went out would mislead the user.
  if (!ReachableOrTell()) return;
  {
    TransferHold hold(ctx_.state);
    RunOperationPlan(ctx_, PlanWifiMode(access_point ? kWifiModeAccessPoint : kWifiModeStation));
  }
  ShowDone(et::kModeDone);
}

void SetupEditors::Image8Click() {
  if (RefuseWhileBusy()) return;
  const std::string key_text = ctx_.view.Text(form1::kWebKeyEdit);
  if (key_text.empty()) {
    ctx_.log.Append(et::kLogWebKeyEmpty);
    ShowInputError(et::kWebKeyError);
    return;
  }
  const std::optional<std::string> key = ToDeviceText(key_text);
  if (!key) {
    ShowInputError(et::kWebKeyError);
    return;
  }
  ctx_.log.Append(std::to_string(key->size()));
  if (!IsValidWebKey(*key)) {
    ShowInputError(et::kWebKeyError);
    return;
  }
  if (!Confirm(std::string(et::kWebKeyConfirmHead) + MaskedKey(key_text) +
               std::string(et::kWebKeyConfirmTail))) {
    return;
  }
  if (!ReachableOrTell()) return;
  {
    TransferHold hold(ctx_.state);
    RunOperationPlan(ctx_, PlanWebKey(*key));
  }
  ctx_.log.Append(et::kLogWebKey);
  ShowDone(et::kWebKeyDone);
}

void SetupEditors::Image9Click() {
  if (RefuseWhileBusy()) return;
  const std::string location_text = ctx_.view.Text(form1::kLocationEdit);
  const std::optional<std::string> location = ToDeviceText(location_text);
  if (location && !location->empty()) ctx_.log.Append(std::to_string(location->size()));
  if (!location || !IsValidLocation(*location)) {
    ShowInputError(et::kLocationError);
    return;
  }
  if (!Confirm(std::string(et::kLocationConfirmHead) + location_text +
               std::string(et::kLocationConfirmTail))) {
    return;
  }
  if (!ReachableOrTell()) return;
  {
    TransferHold hold(ctx_.state);
    RunOperationPlan(ctx_, PlanLocation(*location, ctx_.pauses));
  }
  ctx_.log.Append(std::string(et::kLogLocation) + location_text);
  ShowDone(et::kLocationDone);
}

void SetupEditors::Image2Click() {
  if (RefuseWhileBusy()) return;
  if (!ctx_.view.Checked(form1::kStaticIpCheck)) {
    if (!Confirm(std::string(et::kStaticDeleteConfirm))) return;
    if (!ReachableOrTell()) return;
    {
      TransferHold hold(ctx_.state);
      RunOperationPlan(ctx_, PlanStaticAddressOff());
    }
    ShowDone(et::kStaticDeleteDone);
    return;
  }

  std::array<std::string, 3> texts;
  std::array<std::array<uint8_t, 4>, 3> octets{};
  constexpr std::array<std::string_view, 3> kFields{form1::kStaticIpEdit, form1::kStaticMaskEdit,
                                                    form1::kStaticGatewayEdit};
  for (size_t i = 0; i < kFields.size(); ++i) {
    texts[i] = ctx_.view.Text(kFields[i]);
    // Each group is the decimal number written: "010" is ten, as the user means it.
    const auto parsed = DottedQuadOctets(texts[i]);
    if (!parsed) {
      ShowInputError(et::kStaticError);
      return;
    }
    octets[i] = *parsed;
  }
  if (!Confirm(std::string(et::kStaticConfirmHead) + texts[0] + "\n" +
               std::string(et::kStaticMaskLine) + texts[1] + "\n" +
               std::string(et::kStaticGatewayLine) + texts[2])) {
    return;
  }
  if (!ReachableOrTell()) return;
  {
    TransferHold hold(ctx_.state);
    RunOperationPlan(ctx_, PlanStaticAddress(octets[0], octets[1], octets[2], ctx_.pauses));
  }
  ShowDone(et::kStaticDone);
}

void SetupEditors::Image1Click() {
  if (RefuseWhileBusy()) return;
  const std::string text = ctx_.view.Text(form1::kModbusPortEdit);
  const ModbusPortResult port = CheckModbusPort(text);
  std::string refusal;
  switch (port.check) {
    case ModbusPortCheck::kNotANumber:
      refusal = NotAnIntegerMessage(text);
      break;
    case ModbusPortCheck::kPortTaken:
      refusal = et::kModbusPortTaken;
      break;
    case ModbusPortCheck::kOutOfRange:
      refusal = et::kModbusOutOfRange;
      break;
    case ModbusPortCheck::kOk:
      break;
  }
  if (!refusal.empty()) {
    ctx_.dialogs.MessageBox(refusal, std::string(et::kModbusErrorTitle), Buttons::kOk, Icon::kNone);
    return;
  }
  if (!Confirm(std::string(et::kModbusConfirmHead) + std::to_string(port.number) +
               std::string(et::kModbusConfirmTail))) {
    return;
  }
  if (!ReachableOrTell()) return;
  {
    TransferHold hold(ctx_.state);
    RunOperationPlan(ctx_, PlanModbusPort(port.port, ctx_.pauses));
  }
  ctx_.log.Append(std::string(et::kLogModbusPort) + std::to_string(port.number));
  ShowDone(et::kModbusDone);
}

void SetupEditors::CheckBox1Click() {
  EnableStaticIpFields(ctx_.view, ctx_.view.Checked(form1::kStaticIpCheck));
}

void SetupEditors::Image4Click() {
  if (RefuseWhileBusy()) return;
  if (!Confirm(std::string(et::kFirmwareConfirm))) return;
  if (!ReachableOrTell()) return;
  // Only an image that went out and that the device verified earns the done box.
  switch (SendFirmwareImage(ctx_)) {
    case FirmwareResult::kVerified:
      ShowDone(et::kFirmwareDone);
      break;
    case FirmwareResult::kNoVerifyReply:
      ShowInputError(et::kFirmwareNoVerifyReply);
      break;
    case FirmwareResult::kVerifyRefused:
      ShowInputError(et::kFirmwareVerifyRefused);
      break;
    case FirmwareResult::kVerifyOffTopic:
      ShowInputError(et::kFirmwareVerifyOffTopic);
      break;
    case FirmwareResult::kVerifyInvalid:
      ShowInputError(et::kFirmwareVerifyInvalid);
      break;
    default:
      // Cancelled, refused file, or a failure that its own box or status text already told.
      break;
  }
}

}  // namespace kvr
