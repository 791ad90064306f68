#pragma once
// kvr-sim's command line as typed, and the checks that turn it into the options of one simulated
// device. The parser in the program's main only collects the texts; everything about what they
// mean is here, where unit tests reach it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/sim_options.h"

namespace kvr::sim {

// The values that need checking, as the user typed them.
struct SimCommandLine {
  std::string model = "0xB0";
  std::string mac = "02:5E:91:C3:60:01";
  std::string firmware = "1.7";
  std::optional<std::string> location;  // terminal text (UTF-8)
  std::optional<std::string> ap_ssid;
  std::optional<std::string> ap_key;
  std::optional<std::string> sta_ssid;
  std::optional<std::string> sta_key;
  std::optional<std::string> static_ip;  // IP,MASK,GATEWAY
  std::optional<int> sta_key_type;       // already range-checked by the parser
  std::optional<int> wifi_mode;
  std::optional<int> modbus_port;
};

// What is wrong with one option ("--model", "not a byte: 0x1FF").
struct CommandLineError {
  std::string option;
  std::string message;
};

// Checks the typed values in the order they are listed and puts them (and the address given in
// `options`) into `options`. Answers the first error.
std::optional<CommandLineError> ApplyCommandLine(const SimCommandLine& typed, SimOptions* options);

// A byte in C notation: "176", "0xB0", "0260".
std::optional<uint8_t> ParseByteText(const std::string& text);
// "IP,MASK,GATEWAY" as the 12 bytes of the static address file.
std::optional<std::array<uint8_t, 12>> ParseStaticIpText(const std::string& text);

}  // namespace kvr::sim
