#pragma once
// Reply frames: the common header, the verify reply and the link reply's device information
// record. Every reader is bounds-checked: a byte beyond the reply reads as 0, and a text field ends
// at its first zero byte and never extends past its width.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/frame.h"

namespace kvr {

// Byte `offset` of a reply, or 0 when the reply is shorter.
uint8_t ReplyByte(ByteView reply, size_t offset);
// Bytes 0-3 equal FrameMagic (a reply shorter than 4 bytes never matches).
bool HasFrameMagic(ByteView reply);
// The bytes of a text field: up to the first zero byte, at most `width` bytes, never past the
// reply.
std::string ReplyText8(ByteView reply, size_t offset, size_t width);

struct StatusReply {
  bool magic_ok = false;
  uint8_t command = 0;
  uint8_t status = 0;
  bool accepted() const { return magic_ok && status == STATUS_ACK; }
};
StatusReply ParseStatusReply(ByteView reply);

struct VerifyReply {
  StatusReply header;
  uint32_t checksum = 0;  // bytes 6-9, big-endian
};
VerifyReply ParseVerifyReply(ByteView reply);

// Field offsets and widths of the link reply.
namespace link_field {
inline constexpr size_t kDeviceType = 6;
inline constexpr size_t kAddress = 7;  // least significant octet first
inline constexpr size_t kMac = 11;
inline constexpr size_t kFirmwareMajor = 24;
inline constexpr size_t kFirmwareMinor = 25;
inline constexpr size_t kLocation = 40;
inline constexpr size_t kApSsid = 80;
inline constexpr size_t kApKeyType = 112;
inline constexpr size_t kApKey = 113;
inline constexpr size_t kStaSsid = 128;
inline constexpr size_t kStaKeyType = 160;
inline constexpr size_t kStaKey = 161;
inline constexpr size_t kWifiMode = 176;
inline constexpr size_t kOutputState = 177;
inline constexpr size_t kModbusPort = 179;
inline constexpr size_t kStaticIpEnabled = 181;
inline constexpr size_t kStaticIp = 182;
inline constexpr size_t kStaticMask = 186;
inline constexpr size_t kStaticGateway = 190;
inline constexpr size_t kRssi = 194;
inline constexpr size_t kTextWidth = 31;
inline constexpr size_t kKeyWidth = 14;
inline constexpr size_t kRecordLength = 196;
}  // namespace link_field

// The device information record. Texts are the raw 8-bit bytes of the device (Windows-1252);
// convert with Cp1252ToUtf8 before showing them.
struct DeviceInfo {
  StatusReply header;
  uint8_t device_type_code = 0;
  std::array<uint8_t, 4> address{};  // first octet first (already reordered from the wire)
  std::array<uint8_t, 6> mac{};
  uint8_t firmware_major = 0;
  uint8_t firmware_minor = 0;
  std::string location;
  std::string ap_ssid;
  uint8_t ap_key_type = 0;
  std::string ap_key;
  std::string sta_ssid;
  uint8_t sta_key_type = 0;
  std::string sta_key;
  uint8_t wifi_mode = 0;
  std::array<uint8_t, 2> output_state{};
  uint16_t modbus_port = 0;
  bool static_ip_enabled = false;
  std::array<uint8_t, 4> static_ip{};
  std::array<uint8_t, 4> static_mask{};
  std::array<uint8_t, 4> static_gateway{};
  uint16_t rssi_raw = 0;

  std::string AddressText() const;   // "192.168.1.16"
  std::string MacText() const;       // "02:5E:91:C3:6A:10"
  std::string FirmwareText() const;  // "V01.07"
  // Signal strength in dBm, or nothing when the device has no reading (raw value 0).
  std::optional<int> RssiDbm() const;
};

DeviceInfo ParseLinkReply(ByteView reply);

}  // namespace kvr
