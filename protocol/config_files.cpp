/*
 * Builds the byte contents of the device's configuration files, each in a new buffer and without
 * checking the values.
 */
#include "protocol/config_files.h"

namespace kvr {

Bytes EncodeStaticIpFile(const std::array<uint8_t, 4>& address, const std::array<uint8_t, 4>& mask,
                         const std::array<uint8_t, 4>& gateway) {
  Bytes out;
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), mask.begin(), mask.end());
  out.insert(out.end(), gateway.begin(), gateway.end());
  return out;
}

Bytes EncodeModbusPortFile(uint16_t port) {
  // High byte first: port 502 becomes 0x01, 0xF6.
  return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
}

Bytes EncodeKeyTypeFile(uint8_t key_type) {
  return {key_type};
}

Bytes EncodeTextFile(std::string_view cp1252_bytes) {
  return Bytes(cp1252_bytes.begin(), cp1252_bytes.end());
}

}  // namespace kvr
