/*
 * Turns a set of field values into the raw bytes of a device's answer. A test changes the members
 * of LinkFields it cares about; BuildLinkReply lays them out in a zeroed record at the offsets of
 * link_field, while StatusBytes makes a short answer of magic, command and status alone. Values
 * are not checked, so unusual codes and statuses can be built too.
 */
#pragma once
// Link replies as a device sends them, for tests.

#include <string>

#include "protocol/frame.h"
#include "protocol/link_reply.h"

namespace kvr::testing {

struct LinkFields {
  uint8_t status = STATUS_ACK;
  uint8_t code = 0xB0;
  std::array<uint8_t, 4> address{127, 0, 6, 1};  // first octet first
  std::array<uint8_t, 6> mac{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x01};
  uint8_t fw_major = 1, fw_minor = 7;
  std::string location = "Hall A";
  std::string ap_ssid = "kVR-AP";
  uint8_t ap_key_type = 0;
  std::string ap_key;
  std::string sta_ssid = "VexaHUB";
  uint8_t sta_key_type = 2;
  std::string sta_key = "stasecret9";
  uint8_t wifi_mode = 0;
  uint16_t modbus_port = 502;
  bool static_ip_enabled = false;
  std::array<uint8_t, 4> static_ip{}, static_mask{}, static_gateway{};
  uint16_t rssi_raw = 0xFFC4;  // -60 dBm
};

inline Bytes BuildLinkReply(const LinkFields& f) {
  using namespace link_field;
  Bytes r(kRecordLength, 0);
  std::copy(FrameMagic.begin(), FrameMagic.end(), r.begin());
  r[4] = CMD_LINK;
  r[5] = f.status;
  r[kDeviceType] = f.code;
  for (size_t i = 0; i < 4; ++i) r[kAddress + i] = f.address[3 - i];
  std::copy(f.mac.begin(), f.mac.end(), r.begin() + kMac);
  r[kFirmwareMajor] = f.fw_major;
  r[kFirmwareMinor] = f.fw_minor;
  auto put = [&](size_t at, const std::string& s) {
    // No length or terminator is written: the zero fill ends a text shorter than its field, so
    // callers keep texts within the field.
    std::copy(s.begin(), s.end(), r.begin() + at);
  };
  put(kLocation, f.location);
  put(kApSsid, f.ap_ssid);
  r[kApKeyType] = f.ap_key_type;
  put(kApKey, f.ap_key);
  put(kStaSsid, f.sta_ssid);
  r[kStaKeyType] = f.sta_key_type;
  put(kStaKey, f.sta_key);
  r[kWifiMode] = f.wifi_mode;
  // High byte first: port 502 (0x01F6) becomes 0x01, 0xF6.
  r[kModbusPort] = static_cast<uint8_t>(f.modbus_port >> 8);
  r[kModbusPort + 1] = static_cast<uint8_t>(f.modbus_port);
  r[kStaticIpEnabled] = f.static_ip_enabled ? 1 : 0;
  std::copy(f.static_ip.begin(), f.static_ip.end(), r.begin() + kStaticIp);
  std::copy(f.static_mask.begin(), f.static_mask.end(), r.begin() + kStaticMask);
  std::copy(f.static_gateway.begin(), f.static_gateway.end(), r.begin() + kStaticGateway);
  r[kRssi] = static_cast<uint8_t>(f.rssi_raw >> 8);
  r[kRssi + 1] = static_cast<uint8_t>(f.rssi_raw);
  return r;
}

inline Bytes StatusBytes(uint8_t command, uint8_t status) {
  Bytes r(FrameMagic.begin(), FrameMagic.end());
  r.push_back(command);
  r.push_back(status);
  return r;
}

}  // namespace kvr::testing
