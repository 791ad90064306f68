// kvr-sim: one simulated device on one IPv4 address, for tests, demos and integrators.

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>

#include "kvr_version.h"
#include "protocol/text.h"
#include "sim/sim_server.h"
#include "sim/sim_settings.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
  g_stop = 1;
}

constexpr const char* kFooter = R"(Settings and precedence:
  The device reads its settings from the flash directory at start and at every reboot:
  local/ap_ssid.cfg, ap_key.cfg (absent: access point open, present: WPA/WPA2), sta_ssid.cfg,
  sta_key.cfg, sta_keyT.cfg (1 byte), locate.cfg, sta_ip.cfg (12 bytes: static address on),
  mbport.cfg (2 bytes, big-endian), wifi_mode.cfg and web_key.cfg (set by their commands).
  A setting given on the command line is written into its file at start only when that file is
  absent; an existing file wins. Reset default removes every file under local/.
  Defaults when neither file nor option gives a value: location "", AP SSID "kVR-AP", AP open,
  station SSID "VexaHUB", station key type 2 with an empty key, Wi-Fi mode 0 (station),
  Modbus port 502, no static address.

Files:
  DIR/journal.log   one line per connection: UTC time, peer, bytes received in hex, # what was done
  DIR/mcuimg.bin, DIR/sys/mcuimg.bin   the firmware image, once received with the header's
                    length and checksum

Faults:
  --nak N refuses the first N requests that have a reply (status 0x15, no effect). File headers
  are never refused. --silent and --close-early leave the device's state unchanged.)";

std::optional<uint8_t> ParseByte(const std::string& text) {
  try {
    size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    if (used != text.size() || value > 0xFF) return std::nullopt;
    return static_cast<uint8_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::array<uint8_t, 4>> ParseOctets(const std::string& text) {
  const auto value = kvr::ParseIpv4(text);
  if (!value) return std::nullopt;
  return std::array<uint8_t, 4>{static_cast<uint8_t>(*value >> 24),
                                static_cast<uint8_t>(*value >> 16),
                                static_cast<uint8_t>(*value >> 8), static_cast<uint8_t>(*value)};
}

// Terminal text (UTF-8) to the device's 8-bit bytes.
std::optional<std::string> DeviceText(const std::optional<std::string>& utf8, const char* what) {
  if (!utf8) return std::nullopt;
  auto converted = kvr::Utf8ToCp1252(*utf8);
  if (!converted.bytes) throw CLI::ValidationError(what, "holds a character outside Windows-1252");
  return converted.bytes;
}

}  // namespace

int main(int argc, char** argv) {
  kvr::sim::SimOptions options;
  CLI::App app{"kvr-sim: a simulated kVR device on TCP port 13577 of one IPv4 address"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("kvr-sim ") + kvr::kVersion,
                       "print the program's name and version and exit");

  std::string model = "0xB0";
  std::string mac = "02:5E:91:C3:60:01";
  std::string firmware = "1.7";
  std::optional<std::string> location, ap_ssid, ap_key, sta_ssid, sta_key, static_ip;
  std::optional<int> sta_key_type, wifi_mode, modbus_port;

  app.add_option("--address", options.address, "the one IPv4 address to bind")->required();
  app.add_option("--flash-dir", options.flash_dir, "the device's flash (created when missing)")
      ->required();
  app.add_option("--port", options.port, "TCP port")->capture_default_str();
  app.add_option("--model", model, "device type code, e.g. 0xB0")->capture_default_str();
  app.add_option("--mac", mac, "MAC address in the link reply")->capture_default_str();
  app.add_option("--reported-address", options.reported_address,
                 "address put in the link reply instead of --address");
  app.add_option("--firmware", firmware, "firmware version MAJOR.MINOR")->capture_default_str();
  app.add_option("--rssi", options.rssi_dbm, "signal strength in dBm, 0 = no reading")
      ->capture_default_str()
      ->check(CLI::Range(-65535, 0));
  app.add_option("--reboot-ms", options.reboot_ms, "unreachable this long after a reboot")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  app.add_option("--idle-ms", options.idle_ms, "close a connection without traffic after this")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600000));

  app.add_option("--location", location, "location text (default \"\")")->group("Settings");
  app.add_option("--ap-ssid", ap_ssid, "access-point SSID (default kVR-AP)")->group("Settings");
  app.add_option("--ap-key", ap_key, "access-point key (default none: open)")->group("Settings");
  app.add_option("--sta-ssid", sta_ssid, "station SSID (default VexaHUB)")->group("Settings");
  app.add_option("--sta-key", sta_key, "station key (default empty)")->group("Settings");
  app.add_option("--sta-key-type", sta_key_type, "0 open, 1 WEP, 2 WPA/WPA2 (default 2)")
      ->group("Settings")
      ->check(CLI::Range(0, 255));
  app.add_option("--wifi-mode", wifi_mode, "0 station, 2 access point (default 0)")
      ->group("Settings")
      ->check(CLI::Range(0, 255));
  app.add_option("--modbus-port", modbus_port, "Modbus TCP port (default 502)")
      ->group("Settings")
      ->check(CLI::Range(0, 65535));
  app.add_option("--static-ip", static_ip, "static address as IP,MASK,GATEWAY (default none)")
      ->group("Settings");

  auto& f = options.faults;
  app.add_option("--nak", f.nak_count, "refuse the first N requests")
      ->group("Faults")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--delay-ms", f.delay_ms, "answer this late")
      ->group("Faults")
      ->check(CLI::Range(0, 600000));
  app.add_flag("--split", f.split, "send each reply in two pieces 300 ms apart")->group("Faults");
  app.add_flag("--bad-magic", f.bad_magic, "replies open with a wrong magic")->group("Faults");
  app.add_flag("--silent", f.silent, "accept and read, never answer")->group("Faults");
  app.add_flag("--close-early", f.close_early, "close before replying")->group("Faults");
  app.add_flag("--oversize", f.oversize, "link reply of 700 bytes (valid record first)")
      ->group("Faults");
  app.add_flag("--corrupt-upload", f.corrupt_upload, "flip a byte of every received image")
      ->group("Faults");

  try {
    app.parse(argc, argv);
    const auto code = ParseByte(model);
    if (!code) throw CLI::ValidationError("--model", "not a byte: " + model);
    options.model = *code;
    const auto mac_bytes = kvr::ParseMacText(mac);
    if (!mac_bytes) throw CLI::ValidationError("--mac", "not a MAC address: " + mac);
    options.mac = *mac_bytes;
    const size_t dot = firmware.find('.');
    const auto major = ParseByte(firmware.substr(0, dot));
    const auto minor =
        dot == std::string::npos ? std::nullopt : ParseByte(firmware.substr(dot + 1));
    if (!major || !minor) throw CLI::ValidationError("--firmware", "not MAJOR.MINOR: " + firmware);
    options.firmware_major = *major;
    options.firmware_minor = *minor;
    if (!kvr::ParseIpv4(options.address)) {
      throw CLI::ValidationError("--address", "not an IPv4 address: " + options.address);
    }
    if (!options.reported_address.empty() && !kvr::ParseIpv4(options.reported_address)) {
      throw CLI::ValidationError("--reported-address", "not an IPv4 address");
    }
    auto& seed = options.seed;
    seed.location = DeviceText(location, "--location");
    seed.ap_ssid = DeviceText(ap_ssid, "--ap-ssid");
    seed.ap_key = DeviceText(ap_key, "--ap-key");
    seed.sta_ssid = DeviceText(sta_ssid, "--sta-ssid");
    seed.sta_key = DeviceText(sta_key, "--sta-key");
    if (sta_key_type) seed.sta_key_type = static_cast<uint8_t>(*sta_key_type);
    if (wifi_mode) seed.wifi_mode = static_cast<uint8_t>(*wifi_mode);
    if (modbus_port) seed.modbus_port = static_cast<uint16_t>(*modbus_port);
    if (static_ip) {
      std::array<uint8_t, 12> block{};
      size_t start = 0;
      for (size_t k = 0; k < 3; ++k) {
        const size_t end = k < 2 ? static_ip->find(',', start) : static_ip->size();
        const auto octets = end == std::string::npos
                                ? std::nullopt
                                : ParseOctets(static_ip->substr(start, end - start));
        if (!octets) throw CLI::ValidationError("--static-ip", "not IP,MASK,GATEWAY");
        std::copy(octets->begin(), octets->end(),
                  block.begin() + static_cast<std::ptrdiff_t>(4 * k));
        start = end + 1;
      }
      seed.static_ip = block;
    }
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kvr::sim::SimServer server(options, std::cout);
  std::string error;
  if (!server.Start(&error)) {
    std::cerr << "kvr-sim: " << error << std::endl;
    return 1;
  }
  server.Run(g_stop);
  std::cout << "kvr-sim stopped" << std::endl;
  return 0;
}
