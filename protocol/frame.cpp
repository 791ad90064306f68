/*
 * Gives each request as a zero-filled byte vector of its final length, so a builder only
 * overwrites the bytes that carry a value. FrameWithCode lays down magic and command first;
 * builders with numbers or a path then fill fixed offsets through PutBigEndian32 and PutPath. The
 * sums and RawChunkSizes work on the data that follows a header and touch no frame.
 */
#include "protocol/frame.h"

#include <algorithm>

namespace kvr {

namespace {
// The length must be at least 5: the magic and the command byte are written without a check.
Bytes FrameWithCode(uint8_t command, size_t length) {
  Bytes frame(length, 0);
  std::copy(FrameMagic.begin(), FrameMagic.end(), frame.begin());
  frame[4] = command;
  return frame;
}

void PutPath(Bytes& frame, std::string_view path) {
  frame[16] = static_cast<uint8_t>(path.size() & 0xFF);
  // The comparison keeps the unsigned subtraction from wrapping to a huge room when the frame ends
  // at or before the path offset. A 40-byte frame leaves 40 - 17 = 23 path bytes.
  const size_t room = frame.size() > kPathOffset ? frame.size() - kPathOffset : 0;
  const size_t n = std::min(room, path.size());
  for (size_t i = 0; i < n; ++i) frame[kPathOffset + i] = static_cast<uint8_t>(path[i]);
}
}  // namespace

void PutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t GetBigEndian32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}

Bytes BuildShortFrame(uint8_t command) {
  return FrameWithCode(command, 5);
}
Bytes BuildLink() {
  return FrameWithCode(CMD_LINK, kLinkFrameLength);
}
Bytes BuildLinkProbe() {
  return FrameWithCode(CMD_LINK, kProbeFrameLength);
}
Bytes BuildLocate() {
  return FrameWithCode(CMD_LOCATE, 5);
}
Bytes BuildReboot() {
  return FrameWithCode(CMD_REBOOT, 5);
}

Bytes BuildResetDefault(uint8_t mode) {
  Bytes frame = FrameWithCode(CMD_RESET_DEFAULT, 6);
  frame[5] = mode;
  return frame;
}

Bytes BuildSetWifiMode(uint8_t mode) {
  Bytes frame = FrameWithCode(CMD_SET_WIFI_MODE, 6);
  frame[5] = mode;
  return frame;
}

Bytes BuildSetWebKey(ByteView key) {
  Bytes frame = FrameWithCode(CMD_SET_WEB_KEY, 6 + key.size());
  frame[5] = static_cast<uint8_t>(key.size() & 0xFF);
  std::copy(key.begin(), key.end(), frame.begin() + 6);
  return frame;
}

Bytes BuildVerifyImage(uint32_t checksum) {
  Bytes frame = FrameWithCode(CMD_VERIFY_IMAGE, 9);
  PutBigEndian32(&frame[5], checksum);
  return frame;
}

Bytes BuildDeleteFile(std::string_view path) {
  Bytes frame = FrameWithCode(CMD_DELETE_FILE, kDeleteFrameLength);
  PutPath(frame, path);
  return frame;
}

Bytes BuildFileHeader(uint8_t command, std::string_view path, uint32_t data_length,
                      uint32_t checksum, size_t frame_length) {
  // Raising a short length to 17 keeps the two numbers at 5-12 and the length byte at 16 inside
  // the frame; at exactly 17 no path byte fits.
  Bytes frame = FrameWithCode(command, std::max<size_t>(frame_length, kPathOffset));
  PutBigEndian32(&frame[5], data_length);
  PutBigEndian32(&frame[9], checksum);
  PutPath(frame, path);
  return frame;
}

uint32_t FileChecksum(ByteView data) {
  uint32_t sum = 0;
  // Unsigned addition wraps modulo 2^32. The bytes FF 02 give 257.
  for (uint8_t b : data) sum += b;
  return sum;
}

uint64_t ImageSum(ByteView data) {
  uint64_t sum = 0;
  for (uint8_t b : data) sum += b;
  return sum;
}

std::vector<size_t> RawChunkSizes(size_t length) {
  std::vector<size_t> sizes;
  // The last chunk takes what is left: 2500 gives 1024, 1024 and 452. An exact multiple adds no
  // empty chunk, and length 0 gives no chunks at all.
  for (size_t offset = 0; offset < length; offset += kRawChunkSize) {
    sizes.push_back(std::min(kRawChunkSize, length - offset));
  }
  return sizes;
}

}  // namespace kvr
