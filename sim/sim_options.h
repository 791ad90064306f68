#pragma once
// Everything that makes one simulated device: where it listens, who it says it is, the settings the
// command line seeds into its flash, and the faults it injects.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/frame.h"

namespace kvr::sim {

struct SimFaults {
  int nak_count = 0;            // refuse the first N requests that have a reply
  int delay_ms = 0;             // answer this late
  bool split = false;           // each reply in two pieces, kSplitGapMs apart
  bool bad_magic = false;       // replies open with a wrong magic
  bool silent = false;          // accept and read, never answer, do nothing
  bool close_early = false;     // close as soon as the request is in, without answer or effect
  bool oversize = false;        // link reply longer than any reply buffer
  bool corrupt_upload = false;  // flip a byte of every received image
};

inline constexpr int kSplitGapMs = 300;
inline constexpr size_t kOversizeReplyLength = 700;

// Settings the command line may give. Each one seeds its flash file at start when that file is
// absent, so it survives reboots as the device's own setting and reset default clears it.
struct SeedSettings {
  std::optional<std::string> location;  // 8-bit (Windows-1252) bytes
  std::optional<std::string> ap_ssid;
  std::optional<std::string> ap_key;
  std::optional<std::string> sta_ssid;
  std::optional<std::string> sta_key;
  std::optional<uint8_t> sta_key_type;
  std::optional<uint8_t> wifi_mode;
  std::optional<uint16_t> modbus_port;
  std::optional<std::array<uint8_t, 12>> static_ip;  // address, mask, gateway
};

struct SimOptions {
  std::string address;  // the one IPv4 address bound
  uint16_t port = DevicePort;
  std::string flash_dir;
  uint8_t model = 0xB0;
  std::array<uint8_t, 6> mac{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x01};
  std::string reported_address;  // address in the link reply; empty: `address`
  uint8_t firmware_major = 1;
  uint8_t firmware_minor = 7;
  int rssi_dbm = -60;  // 0: no reading
  int reboot_ms = 1500;
  int idle_ms = 10000;          // a connection with no traffic for this long is closed
  size_t flash_size = 8388608;  // bytes all the files together may hold
  SeedSettings seed;
  SimFaults faults;
};

}  // namespace kvr::sim
