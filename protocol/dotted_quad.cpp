/*
 * Parses dotted IPv4 text in one pass, storing an octet at each dot and the last one after the
 * loop.
 */
#include "protocol/dotted_quad.h"

namespace kvr {

std::optional<std::array<uint8_t, 4>> DottedQuadOctets(std::string_view text) {
  std::array<uint8_t, 4> octets{};
  size_t group = 0;
  size_t digits = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c == '.') {
      // Refuses an empty group and a fourth dot, which also keeps `group` inside the array.
      if (digits == 0 || group >= 3) return std::nullopt;
      octets[group++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so `value` never exceeds 2559 however long the text.
    if (value > 255) return std::nullopt;
    ++digits;
  }
  if (group != 3 || digits == 0) return std::nullopt;
  octets[3] = static_cast<uint8_t>(value);
  return octets;
}

bool IsValidDottedQuad(std::string_view text) {
  return DottedQuadOctets(text).has_value();
}

}  // namespace kvr
