#pragma once
// Value rules of the settings editors. Lengths count bytes of the 8-bit (Windows-1252) text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr {

inline constexpr size_t kMaxSsidBytes = 31;
inline constexpr size_t kMinKeyBytes = 8;
inline constexpr size_t kMaxKeyBytes = 14;
inline constexpr size_t kMaxWebKeyBytes = 5;
inline constexpr size_t kMaxLocationBytes = 31;

bool IsValidSsid(std::string_view bytes);  // 1-31 bytes
bool IsValidKey(std::string_view bytes);   // 8-14 bytes, WEP included
// SSID valid and either open (key ignored) or a valid key.
bool IsAcceptedWirelessInput(std::string_view ssid, uint8_t key_type, std::string_view key);
bool IsValidWebKey(std::string_view bytes);    // 1-5 bytes
bool IsValidLocation(std::string_view bytes);  // 1-31 bytes

// Integer conversion of a text field: optional sign and decimal digits; a "$" or "0x" prefix
// reads hexadecimal. Nothing when the text is no integer or does not fit in 32 bits signed.
std::optional<int64_t> StrToInt(std::string_view text);
// The message shown when StrToInt refuses `text`.
std::string NotAnIntegerMessage(std::string_view text);

enum class ModbusPortCheck { kOk, kNotANumber, kPortTaken, kOutOfRange };
struct ModbusPortResult {
  ModbusPortCheck check = ModbusPortCheck::kNotANumber;
  int64_t number = 0;  // the converted number when it converted
  uint16_t port = 0;   // valid when check is kOk
};
// Refuses text that is no integer, the device port 13577 and 80, and numbers outside 0-65535.
ModbusPortResult CheckModbusPort(std::string_view text);

}  // namespace kvr
