#pragma once
// Address and MAC texts, and the 8-bit code page (Windows-1252) used for every text that goes to
// or comes from a device.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvr {

// Two upper-case hexadecimal digits.
std::string Hex2(uint8_t value);
// Eight upper-case hexadecimal digits.
std::string Hex8(uint32_t value);
// Bytes as two upper-case hexadecimal digits each, joined by ":".
std::string MacText(std::span<const uint8_t> bytes);
// Four octets, first octet first, as dotted decimal text.
std::string DottedText(const std::array<uint8_t, 4>& octets);
// An IPv4 address in host order (a.b.c.d = a<<24 | ...) as dotted text, and back. ParseIpv4 takes
// only four decimal groups of 0-255 separated by dots.
std::string Ipv4Text(uint32_t address);
std::optional<uint32_t> ParseIpv4(std::string_view text);
// "02:5E:91:C3:6A:10" (either case) into six bytes.
std::optional<std::array<uint8_t, 6>> ParseMacText(std::string_view text);

// Windows-1252 bytes to UTF-8. Bytes that the code page leaves undefined map to the C1 control
// of the same value, as the Windows conversion does.
std::string Cp1252ToUtf8(std::string_view bytes);

struct Cp1252Result {
  std::optional<std::string> bytes;  // set on success
  std::string bad_character;         // UTF-8 text of the first character that cannot be held
};
// UTF-8 to Windows-1252. A character outside the code page (or invalid UTF-8) is refused, never
// replaced.
Cp1252Result Utf8ToCp1252(std::string_view utf8);

}  // namespace kvr
