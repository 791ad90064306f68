#pragma once
// Checks and conversion of the dotted address texts typed into the static address editors.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvr {

// Four non-empty runs of decimal digits separated by single dots, each run's value at most 255.
// Leading zeros are allowed.
bool IsValidDottedQuad(std::string_view text);

// The four octets, first octet first, each group read as the decimal number written ("010" is ten,
// "09" is nine). Nothing for a text that IsValidDottedQuad refuses.
std::optional<std::array<uint8_t, 4>> DottedQuadOctets(std::string_view text);

}  // namespace kvr
