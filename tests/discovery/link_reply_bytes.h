#pragma once
// Link replies as a device sends them, for feeding the scanner.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "runtime/network_probe.h"

namespace kvr::testing {

struct LinkReplyFields {
  uint8_t command = CMD_LINK;
  uint8_t status = STATUS_ACK;
  uint8_t type = 0xB0;
  std::array<uint8_t, 4> address{};  // first octet first
  MacBytes mac{};
  std::string location;  // 8-bit bytes, at most 31 carried
  size_t length = 196;
};

inline std::vector<uint8_t> LinkReplyBytes(const LinkReplyFields& f) {
  std::vector<uint8_t> r(std::max<size_t>(f.length, 80), 0);
  std::copy(FrameMagic.begin(), FrameMagic.end(), r.begin());
  r[4] = f.command;
  r[5] = f.status;
  r[6] = f.type;
  // The device's own address travels least significant octet first.
  for (size_t i = 0; i < 4; ++i) r[7 + i] = f.address[3 - i];
  for (size_t i = 0; i < 6; ++i) r[11 + i] = f.mac[i];
  for (size_t i = 0; i < f.location.size() && i < 31; ++i) {
    r[40 + i] = static_cast<uint8_t>(f.location[i]);
  }
  r.resize(f.length);
  return r;
}

// The family's MAC for a device number.
inline MacBytes FamilyMac(uint8_t fifth, uint8_t sixth) {
  return {0x02, 0x5E, 0x91, 0xC3, fifth, sixth};
}

}  // namespace kvr::testing
