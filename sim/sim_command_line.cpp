/*
 * Turns typed option texts into the bytes and numbers a simulated device uses, stopping at the
 * first one that does not parse. ApplyCommandLine drives the small parsers, each of which answers
 * nothing for bad text, and adds the option's name to the error. Values are stored as they pass,
 * so after an error the options are partly filled and should not be used.
 */
#include "sim/sim_command_line.h"

#include <algorithm>
#include <exception>

#include "protocol/text.h"

namespace kvr::sim {

namespace {

// Most significant octet first: 0x0A000002 becomes 10, 0, 0, 2.
std::optional<std::array<uint8_t, 4>> ParseOctets(const std::string& text) {
  const auto value = ParseIpv4(text);
  if (!value) return std::nullopt;
  return std::array<uint8_t, 4>{static_cast<uint8_t>(*value >> 24),
                                static_cast<uint8_t>(*value >> 16),
                                static_cast<uint8_t>(*value >> 8), static_cast<uint8_t>(*value)};
}

// Terminal text (UTF-8) to the device's 8-bit bytes; false when a character has no such byte.
bool DeviceText(const std::optional<std::string>& utf8, std::optional<std::string>* bytes) {
  // An option that was not given leaves the seed as it was.
  if (!utf8) return true;
  auto converted = Utf8ToCp1252(*utf8);
  if (!converted.bytes) return false;
  *bytes = std::move(converted.bytes);
  return true;
}

}  // namespace

std::optional<uint8_t> ParseByteText(const std::string& text) {
  try {
    size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    // stoul stops at the first character it cannot use, so "12x" is caught by the count. "-1"
    // wraps to a huge value and fails the range check; empty text throws.
    if (used != text.size() || value > 0xFF) return std::nullopt;
    return static_cast<uint8_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::array<uint8_t, 12>> ParseStaticIpText(const std::string& text) {
  std::array<uint8_t, 12> block{};
  size_t start = 0;
  for (size_t k = 0; k < 3; ++k) {
    const size_t end = k < 2 ? text.find(',', start) : text.size();
    const auto octets =
        end == std::string::npos ? std::nullopt : ParseOctets(text.substr(start, end - start));
    if (!octets) return std::nullopt;
    std::copy(octets->begin(), octets->end(), block.begin() + static_cast<std::ptrdiff_t>(4 * k));
    start = end + 1;
  }
  return block;
}

std::optional<CommandLineError> ApplyCommandLine(const SimCommandLine& typed, SimOptions* options) {
  const auto code = ParseByteText(typed.model);
  if (!code) return CommandLineError{"--model", "not a byte: " + typed.model};
  options->model = *code;
  const auto mac_bytes = ParseMacText(typed.mac);
  if (!mac_bytes) return CommandLineError{"--mac", "not a MAC address: " + typed.mac};
  options->mac = *mac_bytes;
  // Without a dot the minor part is missing and the text is refused. Both parts follow C notation,
  // so "1.10" gives minor 10 but "1.010" gives 8.
  const size_t dot = typed.firmware.find('.');
  const auto major = ParseByteText(typed.firmware.substr(0, dot));
  const auto minor =
      dot == std::string::npos ? std::nullopt : ParseByteText(typed.firmware.substr(dot + 1));
  if (!major || !minor) return CommandLineError{"--firmware", "not MAJOR.MINOR: " + typed.firmware};
  options->firmware_major = *major;
  options->firmware_minor = *minor;
  if (!ParseIpv4(options->address)) {
    return CommandLineError{"--address", "not an IPv4 address: " + options->address};
  }
  // Empty is allowed: the device then reports the address it is bound to.
  if (!options->reported_address.empty() && !ParseIpv4(options->reported_address)) {
    return CommandLineError{"--reported-address", "not an IPv4 address"};
  }
  SeedSettings& seed = options->seed;
  const struct {
    const char* option;
    const std::optional<std::string>& typed;
    std::optional<std::string>* bytes;
  } texts[] = {
      {"--location", typed.location, &seed.location},
      {"--ap-ssid", typed.ap_ssid, &seed.ap_ssid},
      {"--ap-key", typed.ap_key, &seed.ap_key},
      {"--sta-ssid", typed.sta_ssid, &seed.sta_ssid},
      {"--sta-key", typed.sta_key, &seed.sta_key},
  };
  for (const auto& text : texts) {
    if (!DeviceText(text.typed, text.bytes)) {
      return CommandLineError{text.option, "holds a character outside Windows-1252"};
    }
  }
  // These casts rely on the parser's range checks; unchecked, a port of 65537 would silently
  // become 1.
  if (typed.sta_key_type) seed.sta_key_type = static_cast<uint8_t>(*typed.sta_key_type);
  if (typed.wifi_mode) seed.wifi_mode = static_cast<uint8_t>(*typed.wifi_mode);
  if (typed.modbus_port) seed.modbus_port = static_cast<uint16_t>(*typed.modbus_port);
  if (typed.static_ip) {
    seed.static_ip = ParseStaticIpText(*typed.static_ip);
    if (!seed.static_ip) return CommandLineError{"--static-ip", "not IP,MASK,GATEWAY"};
  }
  return std::nullopt;
}

}  // namespace kvr::sim
