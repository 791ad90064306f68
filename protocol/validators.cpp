/*
 * Checks editor input before it is used. Most rules are plain length ranges on text that must
 * already be in the 8-bit code page, since UTF-8 would count some characters more than once. The
 * port check converts with StrToInt first and then judges the number, not its spelling.
 */
#include "protocol/validators.h"

#include <limits>

#include "protocol/frame.h"

namespace kvr {

bool IsValidSsid(std::string_view b) {
  return !b.empty() && b.size() <= kMaxSsidBytes;
}
bool IsValidKey(std::string_view b) {
  return b.size() >= kMinKeyBytes && b.size() <= kMaxKeyBytes;
}

bool IsAcceptedWirelessInput(std::string_view ssid, uint8_t key_type, std::string_view key) {
  return IsValidSsid(ssid) && (key_type == 0 || IsValidKey(key));
}

bool IsValidWebKey(std::string_view b) {
  return !b.empty() && b.size() <= kMaxWebKeyBytes;
}
bool IsValidLocation(std::string_view b) {
  return !b.empty() && b.size() <= kMaxLocationBytes;
}

std::optional<int64_t> StrToInt(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix with no digits after it, such as "-", "$" or "0x", is refused here.
  if (i >= text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Stops long input before the 64-bit value can overflow. The limit is one above the 32-bit
    // maximum so that the digits of -2147483648 still get through.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // With the sign applied, 2147483648 is refused and -2147483648 kept. "$FFFFFFFF" was already
  // refused above and does not become -1.
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  return value;
}

std::string NotAnIntegerMessage(std::string_view text) {
  return "'" + std::string(text) + "' is not a valid integer value";
}

ModbusPortResult CheckModbusPort(std::string_view text) {
  ModbusPortResult r;
  const auto n = StrToInt(text);
  if (!n) {
    r.check = ModbusPortCheck::kNotANumber;
    return r;
  }
  // Stored before the checks, so a refused port still carries its number.
  r.number = *n;
  // Compares values, so "$50" counts as 80 and is taken.
  if (*n == DevicePort || *n == 80) {
    r.check = ModbusPortCheck::kPortTaken;
  } else if (*n < 0 || *n > 65535) {
    r.check = ModbusPortCheck::kOutOfRange;
  } else {
    r.check = ModbusPortCheck::kOk;
    r.port = static_cast<uint16_t>(*n);
  }
  return r;
}

}  // namespace kvr
