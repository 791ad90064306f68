#pragma once
// The settings a `set` command asks for, as typed and as validated. Validation follows the setup
// page's editors (byte lengths of the Windows-1252 text, decimal dotted quads, Modbus ports
// 0-65535 other than the device port and 80) and happens before anything is sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr::fleet {

// As the user gave it (UTF-8). Secrets were already read from their files or the terminal.
struct ChangeText {
  std::optional<std::string> location;
  std::optional<std::string> ap_ssid;
  bool ap_open = false;
  bool ap_wpa = false;  // WPA/WPA2: with ap_key, else with the key the device has
  std::optional<std::string> ap_key;
  std::optional<std::string> sta_ssid;
  std::optional<std::string> sta_key_type;  // "open", "wep", "wpa"
  std::optional<std::string> sta_key;
  std::optional<std::string> mode;            // "ap", "station"
  std::optional<std::string> static_address;  // "IP/MASK/GW"
  bool no_static = false;
  std::optional<std::string> modbus_port;
  std::optional<std::string> web_key;
  bool reboot = false;
};

struct StaticAddress {
  std::array<uint8_t, 4> address{};
  std::array<uint8_t, 4> mask{};
  std::array<uint8_t, 4> gateway{};
};

// Validated values; texts are Windows-1252 bytes.
struct ChangeSet {
  std::optional<std::string> location;
  std::optional<std::string> ap_ssid;
  std::optional<uint8_t> ap_key_type;  // 0 open, 2 WPA/WPA2
  std::optional<std::string> ap_key;
  std::optional<std::string> sta_ssid;
  std::optional<uint8_t> sta_key_type;  // 0 open, 1 WEP, 2 WPA/WPA2
  std::optional<std::string> sta_key;
  std::optional<uint8_t> wifi_mode;  // 2 access point, 0 station
  std::optional<StaticAddress> static_address;
  bool delete_static = false;
  std::optional<uint16_t> modbus_port;
  std::optional<std::string> web_key;
  bool reboot = false;

  bool TouchesAccessPoint() const { return ap_ssid || ap_key_type || ap_key; }
  bool TouchesStation() const { return sta_ssid || sta_key_type || sta_key; }
  bool Empty() const;
};

struct ChangeParse {
  std::optional<ChangeSet> changes;  // set when errors is empty
  std::vector<std::string> errors;   // one line each; never contains a secret
};

ChangeParse ValidateChanges(const ChangeText& text);

// Whether the changes are files the device reads only when it starts, with no reboot asked for
// (a mode change reboots the device by itself; the web key takes effect at once).
bool TakesEffectAtReboot(const ChangeSet& changes);

// What will change, one line per setting, for the confirmation; secrets appear as "(new key)".
std::vector<std::string> DescribeChanges(const ChangeSet& changes);

// Names of the key types and modes as typed and shown.
std::string KeyTypeName(uint8_t key_type);  // "open", "wep", "wpa"
std::string WifiModeName(uint8_t mode);     // "ap", "station"

}  // namespace kvr::fleet
