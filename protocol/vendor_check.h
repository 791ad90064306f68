#pragma once
// Whether a MAC address belongs to the device family: the vendor prefix and the accepted range of
// its fifth byte.

#include <array>
#include <cstdint>
#include <string_view>

namespace kvr {

inline constexpr std::array<uint8_t, 4> VendorMacPrefix{0x02, 0x5E, 0x91, 0xC3};
inline constexpr std::string_view VendorMacPrefixText = "02:5E:91:C3";
inline constexpr uint8_t kFifthByteMin = 0x60;
inline constexpr uint8_t kFifthByteMax = 0xAF;

enum class MacOutcome {
  kNotFound,        // all 0xFF: nothing resolved
  kPrefixMismatch,  // a prefix byte differs; see received/expected
  kNotOfFamily,     // the text form of the prefix differs
  kOutOfRange,      // fifth byte outside 0x60-0xAF
  kPass,
};

struct MacVerdict {
  MacOutcome outcome = MacOutcome::kNotFound;
  uint8_t received = 0;  // kPrefixMismatch: the first differing byte as received
  uint8_t expected = 0;  // and the prefix byte it should have been
};

MacVerdict ClassifyMac(const std::array<uint8_t, 6>& mac);

}  // namespace kvr
