// kvr-sim: one simulated device on one IPv4 address, for tests, demos and integrators.

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "kvr_version.h"
#include "sim/sim_command_line.h"
#include "sim/sim_net.h"
#include "sim/sim_run.h"

namespace {

// Turns the command line into the options of one simulated device and runs it until the simulator
// returns its exit status. Numbers, flags and plain texts are bound straight to SimOptions, while
// values that need more work, such as the model, the MAC address and the stored settings, are
// first collected in SimCommandLine. After parsing, ApplyCommandLine carries those over or names
// the option at fault. The footer is the long part of the help; it repeats defaults and limits in
// words, so a changed default or limit has to be changed there as well.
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
  DIR/journal.log   one line per connection: UTC time, peer, bytes received in hex (a key's
                    bytes left out), # what was done; readable by its owner only. At 1 MiB it
                    becomes DIR/journal.old.log (replacing the one before) and a new one begins
  DIR/mcuimg.bin, DIR/sys/mcuimg.bin   the firmware image, once received with the header's
                    length and checksum

Limits:
  A transfer announced larger than a flash file may be (8 MiB) is refused unread; one that would
  take the files together beyond --flash-size (8 MiB) is "rejected, flash full"; transfers hold at most
  16 MiB together, beyond that the one quiet the longest is dropped. Out of descriptors, new
  connections wait, and the oldest connection quiet for a second (or without a whole request a
  second after connecting) makes room. Refused, dropped and closed connections are journalled.

Faults:
  --nak N refuses the first N requests that have a reply (status 0x15, no effect). File headers
  are never refused. --silent and --close-early leave the device's state unchanged.)";

}  // namespace

int main(int raw_argc, char** raw_argv) {
  // The arguments as UTF-8, whatever the platform passed.
  std::vector<std::string> arguments = kvr::sim::net::ProgramArguments(raw_argc, raw_argv);
  // These point into the strings of arguments, so that vector must not grow, shrink or be
  // reassigned while argv is in use.
  std::vector<char*> argument_pointers;
  for (auto& a : arguments) argument_pointers.push_back(a.data());
  // Ends the list as a C argv ends, with a null that argc does not count: three arguments make
  // four pointers and an argc of 3.
  argument_pointers.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  char** argv = argument_pointers.data();

  // Its initial values are the defaults the help shows: capture_default_str reads a variable when
  // the option is added, so a default set later would not appear there.
  kvr::sim::SimOptions options;
  CLI::App app{"kvr-sim: a simulated kVR device on TCP port 13577 of one IPv4 address"};
  // "/tmp/x" is a path, never an option, on every platform.
  app.allow_windows_style_options(false);
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("kvr-sim ") + kvr::kVersion,
                       "print the program's name and version and exit");

  // CLI11 keeps references to the bound variables and fills them during parse, so both structures
  // must outlive that call.
  kvr::sim::SimCommandLine typed;
  app.add_option("--address", options.address, "the one IPv4 address to bind")->required();
  app.add_option("--flash-dir", options.flash_dir, "the device's flash (created when missing)")
      ->required();
  app.add_option("--port", options.port, "TCP port")->capture_default_str();
  // Bound as text, so CLI11 does not check its form; a bad value is reported through
  // ApplyCommandLine after parsing.
  app.add_option("--model", typed.model, "device type code, e.g. 0xB0")->capture_default_str();
  app.add_option("--mac", typed.mac, "MAC address in the link reply")->capture_default_str();
  app.add_option("--reported-address", options.reported_address,
                 "address put in the link reply instead of --address");
  app.add_option("--firmware", typed.firmware, "firmware version MAJOR.MINOR")
      ->capture_default_str();
  // Both ends are allowed: 0 stands for no reading and a positive strength is refused.
  app.add_option("--rssi", options.rssi_dbm, "signal strength in dBm, 0 = no reading")
      ->capture_default_str()
      ->check(CLI::Range(-65535, 0));
  // From no delay at all up to ten minutes.
  app.add_option("--reboot-ms", options.reboot_ms, "unreachable this long after a reboot")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  // From 64 KiB to 1 GiB. Both bounds are spelled as size_t because CLI::Range takes a single type
  // for the two.
  app.add_option("--flash-size", options.flash_size,
                 "bytes the flash holds, all files together (a transfer beyond: \"rejected, flash "
                 "full\")")
      ->check(CLI::Range(size_t{65536}, size_t{1} << 30))
      ->capture_default_str();
  // Starts at 1, so the timeout cannot be switched off with 0; the longest is one hour.
  app.add_option("--idle-ms", options.idle_ms, "close a connection without traffic after this")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600000));

  // The options of this group give their defaults in the help text only, not from the variables;
  // the wording here and in the footer must agree.
  app.add_option("--location", typed.location, "location text (default \"\")")->group("Settings");
  app.add_option("--ap-ssid", typed.ap_ssid, "access-point SSID (default kVR-AP)")
      ->group("Settings");
  app.add_option("--ap-key", typed.ap_key, "access-point key (default none: open)")
      ->group("Settings");
  app.add_option("--sta-ssid", typed.sta_ssid, "station SSID (default VexaHUB)")->group("Settings");
  app.add_option("--sta-key", typed.sta_key, "station key (default empty)")->group("Settings");
  // The limit is what the one-byte settings file can hold, not the three named types, so 7 passes
  // this check.
  app.add_option("--sta-key-type", typed.sta_key_type, "0 open, 1 WEP, 2 WPA/WPA2 (default 2)")
      ->group("Settings")
      ->check(CLI::Range(0, 255));
  app.add_option("--wifi-mode", typed.wifi_mode, "0 station, 2 access point (default 0)")
      ->group("Settings")
      ->check(CLI::Range(0, 255));
  // Any value that fits the two-byte file, high byte first: 502 is stored as 01 F6.
  app.add_option("--modbus-port", typed.modbus_port, "Modbus TCP port (default 502)")
      ->group("Settings")
      ->check(CLI::Range(0, 65535));
  // Three addresses in one argument, separated by commas; as 4 bytes each they make up the 12
  // bytes of sta_ip.cfg.
  app.add_option("--static-ip", typed.static_ip, "static address as IP,MASK,GATEWAY (default none)")
      ->group("Settings");

  // A reference, so the fault options below write directly into the options handed to the
  // simulator.
  auto& f = options.faults;
  app.add_option("--nak", f.nak_count, "refuse the first N requests")
      ->group("Faults")
      ->check(CLI::Range(0, 1000000));
  // Up to ten minutes, in milliseconds.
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

  // Parsing and ApplyCommandLine share one try block, so a value refused by either is reported in
  // the same form. ValidationError is a kind of ParseError, which the handler below catches.
  try {
    app.parse(argc, argv);
    if (const auto error = kvr::sim::ApplyCommandLine(typed, &options)) {
      throw CLI::ValidationError(error->option, error->message);
    }
  } catch (const CLI::ParseError& e) {
    // Requests for help or the version arrive here as exceptions too: exit prints their text and
    // returns 0, and for a real error it prints the message and returns a nonzero status.
    return app.exit(e);
  }
  // Reached only when every option was accepted, so a refused command line never starts the
  // device.
  return kvr::sim::RunSimulator(options, std::cout, std::cerr);
}
