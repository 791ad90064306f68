#pragma once
// The device's settings as its flash files hold them, and the link reply's device information
// record built from them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "sim/flash_store.h"
#include "sim/sim_options.h"

namespace kvr::sim {

// Files of the device's own that the PC never writes: the Wi-Fi mode and the web key are set by
// commands and kept across reboots here.
inline constexpr std::string_view kWifiModeFile = "/local/wifi_mode.cfg";
inline constexpr std::string_view kWebKeyFile = "/local/web_key.cfg";
inline constexpr std::string_view kConfigDir = "/local";

// Values used when a file is absent.
inline constexpr std::string_view kDefaultApSsid = "kVR-AP";
inline constexpr std::string_view kDefaultStaSsid = "VexaHUB";
inline constexpr uint8_t kDefaultStaKeyType = 2;
inline constexpr uint8_t kDefaultWifiMode = 0;
inline constexpr uint16_t kDefaultModbusPort = 502;

struct SimSettings {
  std::string location;  // texts are the device's 8-bit bytes
  std::string ap_ssid{kDefaultApSsid};
  uint8_t ap_key_type = 0;  // 0 without a key file, 2 with one
  std::string ap_key;
  std::string sta_ssid{kDefaultStaSsid};
  uint8_t sta_key_type = kDefaultStaKeyType;
  std::string sta_key;
  uint8_t wifi_mode = kDefaultWifiMode;
  uint16_t modbus_port = kDefaultModbusPort;
  bool static_ip_enabled = false;
  std::array<uint8_t, 12> static_ip{};  // address, mask, gateway, first octet first
  std::string web_key;
};

// Reads the settings as the device does at boot.
SimSettings LoadSettings(const FlashStore& flash);
// Writes each given setting into its file when that file is absent.
void SeedFlash(FlashStore& flash, const SeedSettings& seed);

struct SimIdentity {
  uint8_t model = 0xB0;
  std::array<uint8_t, 4> address{};  // first octet first
  std::array<uint8_t, 6> mac{};
  uint8_t firmware_major = 0;
  uint8_t firmware_minor = 0;
  uint16_t rssi_raw = 0;  // 0: no reading, else 65536 + dBm
};

// The signal strength field for a reading in dBm (0: no reading).
uint16_t RssiRaw(int dbm);

// The 196-byte link reply: magic, CMD_LINK, `status`, then the record.
Bytes BuildLinkRecord(const SimIdentity& identity, const SimSettings& settings, uint8_t status);

}  // namespace kvr::sim
