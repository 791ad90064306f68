#include "protocol/operations.h"

#include <algorithm>

#include "protocol/config_files.h"
#include "protocol/replies.h"

namespace kvr {

namespace {

OperationStep Send(Bytes frame) {
  return {OperationStep::Kind::kSend, std::move(frame), 0, 0};
}

OperationStep Raw(ByteView data) {
  return {OperationStep::Kind::kRaw, Bytes(data.begin(), data.end()), 0, 0};
}

OperationStep Request(Bytes frame, size_t reply_length) {
  return {OperationStep::Kind::kRequest, std::move(frame), reply_length, 0};
}

OperationStep Pause(int ms) {
  return {OperationStep::Kind::kPause, {}, 0, ms};
}

}  // namespace

// Record byte 1 shows the difference from StaKeyTypeOf: WPA here, WEP for the station.
uint8_t ApKeyTypeOf(uint8_t record_byte) {
  return record_byte == 0 ? kKeyTypeOpen : kKeyTypeWpa;
}

uint8_t StaKeyTypeOf(uint8_t record_byte) {
  if (record_byte == 0) return kKeyTypeOpen;
  if (record_byte == 1) return kKeyTypeWep;
  return kKeyTypeWpa;
}

OperationPlan PlanFileWrite(std::string_view path, ByteView content,
                            const OperationPauses& pauses) {
  // The header announces length and checksum ahead of the data, so both must be computed from the
  // same content that the raw step carries.
  return {Send(BuildFileHeader(CMD_WRITE_FILE, path, static_cast<uint32_t>(content.size()),
                               FileChecksum(content), kConfigHeaderLength)),
          Pause(pauses.file_write_ms), Raw(content)};
}

OperationPlan PlanFileDelete(std::string_view path) {
  return {Request(BuildDeleteFile(path), kStatusReplyLength)};
}

OperationPlan PlanFileSequence(const std::vector<OperationPlan>& operations,
                               const OperationPauses& pauses) {
  OperationPlan plan;
  for (const OperationPlan& operation : operations) {
    if (operation.empty()) continue;
    if (!plan.empty()) plan.push_back(Pause(pauses.between_files_ms));
    plan.insert(plan.end(), operation.begin(), operation.end());
  }
  return plan;
}

uint8_t StepCommand(const OperationStep& step) {
  if (step.kind != OperationStep::Kind::kSend && step.kind != OperationStep::Kind::kRequest) {
    return 0;
  }
  return step.bytes.size() > FrameMagic.size() ? step.bytes[FrameMagic.size()] : 0;
}

std::string StepPath(const OperationStep& step) {
  const uint8_t command = StepCommand(step);
  if (command != CMD_WRITE_FILE && command != CMD_WRITE_IMAGE && command != CMD_DELETE_FILE) {
    return {};
  }
  const Bytes& frame = step.bytes;
  if (frame.size() <= kPathOffset) return {};
  const size_t length = std::min<size_t>(frame[kPathOffset - 1], frame.size() - kPathOffset);
  return std::string(frame.begin() + kPathOffset, frame.begin() + kPathOffset + length);
}

namespace {

ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A key file: written for a key type that carries a key, deleted for the open type.
OperationPlan PlanKey(std::string_view path, const KeySetting& key, const OperationPauses& pauses) {
  if (key.key_type == kKeyTypeOpen) return PlanFileDelete(path);
  return PlanFileWrite(path, AsBytes(key.key), pauses);
}

}  // namespace

OperationPlan PlanAccessPoint(const std::optional<KeySetting>& key,
                              std::optional<std::string_view> ssid, const OperationPauses& pauses) {
  return PlanFileSequence(
      {key ? PlanKey(kApKeyFile, *key, pauses) : OperationPlan{},
       ssid ? PlanFileWrite(kApSsidFile, AsBytes(*ssid), pauses) : OperationPlan{}},
      pauses);
}

OperationPlan PlanStation(const std::optional<KeySetting>& key, std::optional<uint8_t> key_type,
                          std::optional<std::string_view> ssid, const OperationPauses& pauses) {
  return PlanFileSequence(
      {key ? PlanKey(kStaKeyFile, *key, pauses) : OperationPlan{},
       key_type ? PlanFileWrite(kStaKeyTypeFile, EncodeKeyTypeFile(*key_type), pauses)
                : OperationPlan{},
       ssid ? PlanFileWrite(kStaSsidFile, AsBytes(*ssid), pauses) : OperationPlan{}},
      pauses);
}

OperationPlan PlanStaticAddress(const std::array<uint8_t, 4>& address,
                                const std::array<uint8_t, 4>& mask,
                                const std::array<uint8_t, 4>& gateway,
                                const OperationPauses& pauses) {
  return PlanFileWrite(kStaticIpFile, EncodeStaticIpFile(address, mask, gateway), pauses);
}

OperationPlan PlanStaticAddressOff() {
  return PlanFileDelete(kStaticIpFile);
}

OperationPlan PlanModbusPort(uint16_t port, const OperationPauses& pauses) {
  return PlanFileWrite(kModbusPortFile, EncodeModbusPortFile(port), pauses);
}

OperationPlan PlanLocation(std::string_view location, const OperationPauses& pauses) {
  return PlanFileWrite(kLocationFile, AsBytes(location), pauses);
}

OperationPlan PlanWebKey(std::string_view key) {
  return {Request(BuildSetWebKey(AsBytes(key)), ReplyLength(CMD_SET_WEB_KEY))};
}

OperationPlan PlanWifiMode(uint8_t mode) {
  return {Request(BuildSetWifiMode(mode), ReplyLength(CMD_SET_WIFI_MODE))};
}

OperationPlan PlanReboot() {
  return {Request(BuildReboot(), ReplyLength(CMD_REBOOT))};
}

OperationPlan PlanLocate() {
  return {Request(BuildLocate(), ReplyLength(CMD_LOCATE))};
}

OperationPlan PlanResetDefault() {
  return {Request(BuildResetDefault(kResetDefaultMode), ReplyLength(CMD_RESET_DEFAULT))};
}

OperationPlan PlanFirmwareUpdate(ByteView image, bool known_model, const OperationPauses& pauses) {
  return PlanFirmwareUpdate(std::make_shared<const Bytes>(image.begin(), image.end()), known_model,
                            pauses);
}

OperationPlan PlanFirmwareUpdate(std::shared_ptr<const Bytes> image, bool known_model,
                                 const OperationPauses& pauses) {
  const auto sum = static_cast<uint32_t>(ImageSum(*image) & 0xFFFFFFFFu);
  OperationStep data{OperationStep::Kind::kRaw, {}, 0, 0, image};
  return {Send(BuildFileHeader(known_model ? CMD_WRITE_FILE : CMD_WRITE_IMAGE,
                               known_model ? kSystemImagePath : kImagePath,
                               static_cast<uint32_t>(image->size()), sum, kImageHeaderLength)),
          Pause(known_model ? pauses.known_model_image_ms : pauses.other_model_image_ms),
          std::move(data), Pause(pauses.before_verify_ms),
          Request(BuildVerifyImage(sum), kVerifyReplyLength)};
}

}  // namespace kvr
