/*
 * Turns reply bytes into records and has no failure result: a short or empty reply still gives a
 * full record, with zeros for what did not arrive. Callers therefore have to look at the header,
 * through accepted() or its fields, before relying on the rest. ParseStatusReply fills that header
 * for the verify and link parsers, which then read their own fields by offset through ReplyByte.
 */
#include "protocol/link_reply.h"

#include <algorithm>

#include "protocol/text.h"

namespace kvr {

uint8_t ReplyByte(ByteView reply, size_t offset) {
  return offset < reply.size() ? reply[offset] : uint8_t{0};
}

bool HasFrameMagic(ByteView reply) {
  // The size test has to come first, because std::equal takes its length from FrameMagic and would
  // read past a shorter reply.
  return reply.size() >= FrameMagic.size() &&
         std::equal(FrameMagic.begin(), FrameMagic.end(), reply.begin());
}

std::string ReplyText8(ByteView reply, size_t offset, size_t width) {
  std::string text;
  for (size_t i = 0; i < width; ++i) {
    const uint8_t b = ReplyByte(reply, offset + i);
    // The end of the reply also reads as 0, so a cut-off field stops here just as a terminated one
    // does. A field that fills its whole width needs no terminator.
    if (b == 0) break;
    text.push_back(static_cast<char>(b));
  }
  return text;
}

StatusReply ParseStatusReply(ByteView reply) {
  StatusReply r;
  r.magic_ok = HasFrameMagic(reply);
  r.command = ReplyByte(reply, 4);
  r.status = ReplyByte(reply, 5);
  return r;
}

VerifyReply ParseVerifyReply(ByteView reply) {
  VerifyReply r;
  r.header = ParseStatusReply(reply);
  // GetBigEndian32 reads four bytes unchecked, so they are gathered here first. Bytes 00 00 01 02
  // give 258.
  std::array<uint8_t, 4> b{ReplyByte(reply, 6), ReplyByte(reply, 7), ReplyByte(reply, 8),
                           ReplyByte(reply, 9)};
  r.checksum = GetBigEndian32(b.data());
  return r;
}

namespace {
std::array<uint8_t, 4> Quad(ByteView reply, size_t offset) {
  return {ReplyByte(reply, offset), ReplyByte(reply, offset + 1), ReplyByte(reply, offset + 2),
          ReplyByte(reply, offset + 3)};
}
}  // namespace

DeviceInfo ParseLinkReply(ByteView reply) {
  using namespace link_field;
  DeviceInfo d;
  d.header = ParseStatusReply(reply);
  d.device_type_code = ReplyByte(reply, kDeviceType);
  // The device's own address travels least significant octet first.
  d.address = {ReplyByte(reply, kAddress + 3), ReplyByte(reply, kAddress + 2),
               ReplyByte(reply, kAddress + 1), ReplyByte(reply, kAddress)};
  for (size_t i = 0; i < d.mac.size(); ++i) d.mac[i] = ReplyByte(reply, kMac + i);
  d.firmware_major = ReplyByte(reply, kFirmwareMajor);
  d.firmware_minor = ReplyByte(reply, kFirmwareMinor);
  d.location = ReplyText8(reply, kLocation, kTextWidth);
  d.ap_ssid = ReplyText8(reply, kApSsid, kTextWidth);
  d.ap_key_type = ReplyByte(reply, kApKeyType);
  d.ap_key = ReplyText8(reply, kApKey, kKeyWidth);
  d.sta_ssid = ReplyText8(reply, kStaSsid, kTextWidth);
  d.sta_key_type = ReplyByte(reply, kStaKeyType);
  d.sta_key = ReplyText8(reply, kStaKey, kKeyWidth);
  d.wifi_mode = ReplyByte(reply, kWifiMode);
  d.output_state = {ReplyByte(reply, kOutputState), ReplyByte(reply, kOutputState + 1)};
  // High byte first: 01 F6 gives 0x01F6, port 502.
  d.modbus_port =
      static_cast<uint16_t>(ReplyByte(reply, kModbusPort) << 8 | ReplyByte(reply, kModbusPort + 1));
  d.static_ip_enabled = ReplyByte(reply, kStaticIpEnabled) != 0;
  // Unlike the device's own address, these three arrive first octet first and are copied in order.
  d.static_ip = Quad(reply, kStaticIp);
  d.static_mask = Quad(reply, kStaticMask);
  d.static_gateway = Quad(reply, kStaticGateway);
  d.rssi_raw = static_cast<uint16_t>(ReplyByte(reply, kRssi) << 8 | ReplyByte(reply, kRssi + 1));
  return d;
}

std::string DeviceInfo::AddressText() const {
  return DottedText(address);
}
std::string DeviceInfo::MacText() const {
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  return kvr::MacText(mac);
}
std::string DeviceInfo::FirmwareText() const {
  // The version bytes are shown as hexadecimal digits, so a minor byte of 0x10 reads "10", not
  // "16".
  std::string text = "V";
  text += Hex2(firmware_major);
  text += '.';
  text += Hex2(firmware_minor);
  return text;
}
std::optional<int> DeviceInfo::RssiDbm() const {
  if (rssi_raw == 0) return std::nullopt;
  // Reads the raw value as a negative 16-bit two's complement number: 0xFFC4 is 65476, which gives
  // -60.
  return static_cast<int>(rssi_raw) - 65536;
}

}  // namespace kvr
