#pragma once
// Request frames of the device protocol: constants, command codes and builders that give each
// request its exact bytes and length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kvr {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr std::array<uint8_t, 4> FrameMagic{0x5A, 0x35, 0x77, 0xA5};
inline constexpr uint16_t DevicePort = 13577;
inline constexpr uint8_t STATUS_ACK = 6;

inline constexpr uint8_t CMD_LOCATE = 0x1D;
inline constexpr uint8_t CMD_LINK = 0x21;
inline constexpr uint8_t CMD_VERIFY_IMAGE = 0x25;
inline constexpr uint8_t CMD_REBOOT = 0x2D;
inline constexpr uint8_t CMD_SET_WIFI_MODE = 0x30;
inline constexpr uint8_t CMD_SET_WEB_KEY = 0x32;
inline constexpr uint8_t CMD_WRITE_IMAGE = 0x5A;
inline constexpr uint8_t CMD_DELETE_FILE = 0x5D;
inline constexpr uint8_t CMD_RESET_DEFAULT = 0x5E;
inline constexpr uint8_t CMD_WRITE_FILE = 0x5F;

inline constexpr size_t kLinkFrameLength = 7;      // from the setup page
inline constexpr size_t kProbeFrameLength = 5;     // link and locate probes from the scanner
inline constexpr size_t kConfigHeaderLength = 60;  // CMD_WRITE_FILE for a configuration file
inline constexpr size_t kImageHeaderLength = 40;   // firmware image header, either command
inline constexpr size_t kDeleteFrameLength = 40;
inline constexpr size_t kPathOffset = 17;      // path bytes start here; byte 16 holds the length
inline constexpr size_t kRawChunkSize = 1024;  // raw transfers go out in chunks of at most this
inline constexpr uint8_t kWifiModeAccessPoint = 2;
inline constexpr uint8_t kWifiModeStation = 0;
inline constexpr uint8_t kResetDefaultMode = 1;

// The frame of a command without payload: magic + code (5 bytes).
Bytes BuildShortFrame(uint8_t command);
Bytes BuildLink();       // 7 bytes, bytes 5 and 6 zero
Bytes BuildLinkProbe();  // 5 bytes
Bytes BuildLocate();
Bytes BuildReboot();
Bytes BuildResetDefault(uint8_t mode);
Bytes BuildSetWifiMode(uint8_t mode);
// 6 + n bytes; byte 5 is the low 8 bits of n.
Bytes BuildSetWebKey(ByteView key);
// 9 bytes; the checksum big-endian in bytes 5-8.
Bytes BuildVerifyImage(uint32_t checksum);
// 40 bytes; path length in byte 16, path from byte 17 (at most 23 bytes are carried).
Bytes BuildDeleteFile(std::string_view path);
// File header of CMD_WRITE_FILE or CMD_WRITE_IMAGE: zeroed frame of frame_length bytes, data length
// and checksum big-endian at 5 and 9, path length at 16, path from 17. A path longer than the frame
// has room for is cut at the frame's end, never written past it.
Bytes BuildFileHeader(uint8_t command, std::string_view path, uint32_t data_length,
                      uint32_t checksum, size_t frame_length);

// Sum of the data bytes as unsigned values, low 32 bits.
uint32_t FileChecksum(ByteView data);
// Sum of the image bytes in a 64-bit accumulator.
uint64_t ImageSum(ByteView data);

// Splits a raw transfer of `length` bytes into chunk sizes of at most kRawChunkSize.
std::vector<size_t> RawChunkSizes(size_t length);

void PutBigEndian32(uint8_t* out, uint32_t value);
uint32_t GetBigEndian32(const uint8_t* in);

}  // namespace kvr
