/*
 * Turns the simulated device's flash files into settings and those settings into the bytes of a
 * link reply. SeedFlash fills in files that are absent, so it has to run before LoadSettings for
 * seed values to show up; LoadSettings starts from the struct's defaults and overrides a field
 * when its file is present and has a usable size. BuildLinkRecord then lays the result out at
 * fixed offsets together with the identity. Nothing is kept here between calls: the flash store is
 * the one lasting state.
 */
#include "sim/sim_settings.h"

#include <algorithm>

#include "protocol/config_files.h"
#include "protocol/link_reply.h"

namespace kvr::sim {

namespace {
std::optional<std::string> ReadText(const FlashStore& flash, std::string_view path) {
  const auto data = flash.Read(path);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

// Cuts text longer than the field and writes no terminator, so a text of exactly `width` bytes
// fills it. Shorter text leaves the rest as it was, which is zero in a fresh record.
void PutText(Bytes& record, size_t offset, size_t width, std::string_view text) {
  const size_t n = std::min(width, text.size());
  std::copy_n(text.begin(), n, record.begin() + static_cast<std::ptrdiff_t>(offset));
}

// An existing file wins over the seed, so a value written earlier survives a restart with the same
// options.
void SeedText(FlashStore& flash, std::string_view path, const std::optional<std::string>& text) {
  if (text && !flash.Read(path)) flash.Write(path, EncodeTextFile(*text));
}

void SeedBytes(FlashStore& flash, std::string_view path, const std::optional<Bytes>& bytes) {
  if (bytes && !flash.Read(path)) flash.Write(path, *bytes);
}
}  // namespace

SimSettings LoadSettings(const FlashStore& flash) {
  SimSettings s;
  if (auto t = ReadText(flash, kLocationFile)) s.location = *t;
  if (auto t = ReadText(flash, kApSsidFile)) s.ap_ssid = *t;
  // The key type follows from the file being there, even if it is empty; no separate file holds
  // it.
  if (auto t = ReadText(flash, kApKeyFile)) {
    s.ap_key = *t;
    s.ap_key_type = kKeyTypeWpa;
  }
  if (auto t = ReadText(flash, kStaSsidFile)) s.sta_ssid = *t;
  if (auto t = ReadText(flash, kStaKeyFile)) s.sta_key = *t;
  if (auto b = flash.Read(kStaKeyTypeFile); b && !b->empty()) s.sta_key_type = (*b)[0];
  if (auto b = flash.Read(kWifiModeFile); b && !b->empty()) s.wifi_mode = (*b)[0];
  // Two bytes, high byte first: 0x05 0xDE gives 1502. Any other length keeps the default port.
  if (auto b = flash.Read(kModbusPortFile); b && b->size() == 2) {
    s.modbus_port = static_cast<uint16_t>((*b)[0] << 8 | (*b)[1]);
  }
  // The presence of a file of exactly 12 bytes is what switches the static address on.
  if (auto b = flash.Read(kStaticIpFile); b && b->size() == s.static_ip.size()) {
    s.static_ip_enabled = true;
    std::copy(b->begin(), b->end(), s.static_ip.begin());
  }
  if (auto t = ReadText(flash, kWebKeyFile)) s.web_key = *t;
  return s;
}

void SeedFlash(FlashStore& flash, const SeedSettings& seed) {
  SeedText(flash, kLocationFile, seed.location);
  SeedText(flash, kApSsidFile, seed.ap_ssid);
  SeedText(flash, kApKeyFile, seed.ap_key);
  SeedText(flash, kStaSsidFile, seed.sta_ssid);
  SeedText(flash, kStaKeyFile, seed.sta_key);
  if (seed.sta_key_type) SeedBytes(flash, kStaKeyTypeFile, EncodeKeyTypeFile(*seed.sta_key_type));
  if (seed.wifi_mode) SeedBytes(flash, kWifiModeFile, Bytes{*seed.wifi_mode});
  if (seed.modbus_port) SeedBytes(flash, kModbusPortFile, EncodeModbusPortFile(*seed.modbus_port));
  if (seed.static_ip) {
    SeedBytes(flash, kStaticIpFile, Bytes(seed.static_ip->begin(), seed.static_ip->end()));
  }
}

uint16_t RssiRaw(int dbm) {
  // Readings outside -65535 to -1 count as no reading. In range, -60 becomes 65476, which is the
  // 16-bit two's complement form.
  if (dbm >= 0 || dbm < -65535) return 0;
  return static_cast<uint16_t>(65536 + dbm);
}

Bytes BuildLinkRecord(const SimIdentity& id, const SimSettings& s, uint8_t status) {
  using namespace link_field;
  Bytes r(kRecordLength, 0);
  std::copy(FrameMagic.begin(), FrameMagic.end(), r.begin());
  r[4] = CMD_LINK;
  r[5] = status;
  r[kDeviceType] = id.model;
  // The device's own address goes least significant octet first.
  for (size_t i = 0; i < 4; ++i) r[kAddress + i] = id.address[3 - i];
  std::copy(id.mac.begin(), id.mac.end(), r.begin() + kMac);
  r[kFirmwareMajor] = id.firmware_major;
  r[kFirmwareMinor] = id.firmware_minor;
  PutText(r, kLocation, kTextWidth, s.location);
  PutText(r, kApSsid, kTextWidth, s.ap_ssid);
  r[kApKeyType] = s.ap_key_type;
  PutText(r, kApKey, kKeyWidth, s.ap_key);
  PutText(r, kStaSsid, kTextWidth, s.sta_ssid);
  r[kStaKeyType] = s.sta_key_type;
  PutText(r, kStaKey, kKeyWidth, s.sta_key);
  r[kWifiMode] = s.wifi_mode;
  r[kModbusPort] = static_cast<uint8_t>(s.modbus_port >> 8);
  r[kModbusPort + 1] = static_cast<uint8_t>(s.modbus_port & 0xFF);
  r[kStaticIpEnabled] = s.static_ip_enabled ? 1 : 0;
  // Copied as stored, first octet first, unlike the device's own address above.
  std::copy(s.static_ip.begin(), s.static_ip.end(), r.begin() + kStaticIp);
  r[kRssi] = static_cast<uint8_t>(id.rssi_raw >> 8);
  r[kRssi + 1] = static_cast<uint8_t>(id.rssi_raw & 0xFF);
  return r;
}

}  // namespace kvr::sim
