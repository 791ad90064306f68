#pragma once
// The lab of scripts/lab.sh as the lab tests see it: brought up and down under a prefix of the
// test's own (so a demo lab can run beside it), programs run inside its namespaces, TCP connections
// opened from inside the PC's namespace.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr::lab {

struct CommandResult {
  bool finished = false;  // false: killed at the time-out
  int exit_code = -1;     // -1 when it did not exit normally
  std::string output;     // stdout and stderr, interleaved
  bool ok() const { return finished && exit_code == 0; }
};

// Runs `argv` directly (no shell) with `env` ("NAME=value") added to this process's environment.
// The program is killed when it runs longer than `timeout_ms`. With `echo`, its output is also
// copied to this process's stdout as it arrives.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, int timeout_ms = 30000,
                         bool echo = false);

bool IsRoot();

// The lab's fixed plan (see scripts/lab.sh).
inline constexpr char kPcAddress[] = "10.77.0.1";
inline constexpr char kForeignAddress[] = "10.77.0.201";
inline constexpr char kOutOfRangeAddress[] = "10.77.0.202";
inline constexpr std::array<uint8_t, 6> kForeignMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr std::array<uint8_t, 6> kOutOfRangeMac{0x02, 0x5E, 0x91, 0xC3, 0xB0, 0x01};
std::string DeviceNode(int n);     // "d01"
std::string DeviceAddress(int n);  // "10.77.0.11" for device 1
std::array<uint8_t, 6> DeviceMac(int n);
uint8_t DeviceModel(int n);
std::string DeviceLocation(int n);
inline constexpr uint8_t kDeviceFirmwareMajor = 2;  // minor: the device number
int DeviceRssi(int n);                              // dBm
// "02:5e:91:c3:60:01", as `ip neigh` prints it, and "02:5E:91:C3:60:01", as the app shows it.
std::string LowerMacText(const std::array<uint8_t, 6>& mac);
std::string UpperMacText(const std::array<uint8_t, 6>& mac);

struct LabOptions {
  std::string prefix;  // "kvrlab" and up to 4 more characters
  int devices = 2;
  std::vector<std::string> env;  // extra settings, e.g. "LAB_SIM_ARGS_d04=--corrupt-upload"
};

class Lab {
 public:
  explicit Lab(LabOptions options);
  ~Lab();  // takes the lab down when it is still up
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // scripts/lab.sh with the given arguments, under this lab's prefix and state directory.
  CommandResult Script(const std::vector<std::string>& args, int timeout_ms = 60000) const;
  CommandResult Up();
  CommandResult Down();
  // Takes a node's link down or back up.
  CommandResult SetLink(const std::string& node, bool up) const;

  std::string Namespace(const std::string& node) const { return options_.prefix + "-" + node; }
  const std::string& prefix() const { return options_.prefix; }
  const std::string& state_dir() const { return state_dir_; }
  std::string FlashDir(const std::string& node) const;
  // The pid kvr-sim of `node` was started with, from the lab's pid file.
  std::optional<int> SimPid(const std::string& node) const;

  // `argv` inside a node's namespace (ip netns exec).
  CommandResult InNamespace(const std::string& node, std::vector<std::string> argv,
                            int timeout_ms = 10000) const;
  // A TCP socket made inside the node's namespace and connected to address:port, or -1.
  int ConnectFrom(const std::string& node, const std::string& address, uint16_t port,
                  int timeout_ms) const;

 private:
  LabOptions options_;
  int lock_fd_ = -1;
  bool locked_ = false;
  std::string state_dir_;
  bool up_ = false;
};

// Namespaces whose name starts with `prefix` followed by "-".
std::vector<std::string> NamespacesWithPrefix(const std::string& prefix);
// Interfaces of this process's network namespace whose name starts with `prefix`.
std::vector<std::string> InterfacesWithPrefix(const std::string& prefix);

// Sends `request` on a connected socket and collects the reply until `want` bytes have arrived,
// the peer closes or `timeout_ms` passes.
std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t>& request, size_t want,
                              int timeout_ms);

}  // namespace kvr::lab
