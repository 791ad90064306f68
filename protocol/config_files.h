#pragma once
// The configuration files the setup page writes into the device's flash, and their contents.

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/frame.h"

namespace kvr {

inline constexpr std::string_view kApSsidFile = "/local/ap_ssid.cfg";
inline constexpr std::string_view kApKeyFile = "/local/ap_key.cfg";
inline constexpr std::string_view kStaSsidFile = "/local/sta_ssid.cfg";
inline constexpr std::string_view kStaKeyFile = "/local/sta_key.cfg";
inline constexpr std::string_view kStaKeyTypeFile = "/local/sta_keyT.cfg";
inline constexpr std::string_view kLocationFile = "/local/locate.cfg";
inline constexpr std::string_view kStaticIpFile = "/local/sta_ip.cfg";
inline constexpr std::string_view kModbusPortFile = "/local/mbport.cfg";
inline constexpr std::string_view kSystemImagePath = "/sys/mcuimg.bin";  // known models
inline constexpr std::string_view kImagePath = "mcuimg.bin";             // other models

inline constexpr size_t kMaxImageSize = 2097152;
inline constexpr size_t kTransferBufferSize = 8388608;

// Station key types as stored in the key type file.
inline constexpr uint8_t kKeyTypeOpen = 0;
inline constexpr uint8_t kKeyTypeWep = 1;
inline constexpr uint8_t kKeyTypeWpa = 2;

// Address, mask and gateway, 4 bytes each, first octet first.
Bytes EncodeStaticIpFile(const std::array<uint8_t, 4>& address, const std::array<uint8_t, 4>& mask,
                         const std::array<uint8_t, 4>& gateway);
// Port, big-endian.
Bytes EncodeModbusPortFile(uint16_t port);
// One byte: 0 open, 1 WEP, 2 WPA/WPA2.
Bytes EncodeKeyTypeFile(uint8_t key_type);
// Text settings: exactly the 8-bit bytes, no terminator, no line end.
Bytes EncodeTextFile(std::string_view cp1252_bytes);

}  // namespace kvr
