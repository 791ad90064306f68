#pragma once
// Facts about the PC: its network adapters and its operating system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr {

inline constexpr uint8_t kIfTypeEthernet = 6;  // IANA ifType ethernetCsmacd
inline constexpr uint8_t kIfTypeWifi = 71;     // IANA ifType ieee80211
inline constexpr uint8_t kIfTypeLoopback = 24;
inline constexpr uint8_t kIfTypeTunnel = 131;
inline constexpr uint8_t kOperStatusUp = 1;  // RFC 2863
inline constexpr uint8_t kOperStatusDown = 2;

struct RawAdapter {
  std::string name;
  std::string address;  // first IPv4 unicast address as dotted text, empty when none
  int prefix_length = 0;
  std::string description;
  std::string friendly_name;
  std::vector<uint8_t> hardware_address;
  uint8_t if_type = 0;
  uint8_t oper_status = 0;
};

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // The system's IPv4 adapters in system order, or nothing with a description when the system
  // could not be asked.
  virtual std::optional<std::vector<RawAdapter>> Enumerate(std::string* error) = 0;
};

struct OsFacts {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint16_t architecture = 0;  // 0 x86, 6 IA-64, 9 x64, others as the system names them
};

class OsFactsSource {
 public:
  virtual ~OsFactsSource() = default;
  virtual OsFacts Read() = 0;
};

// The user's default browser.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // A web address (http or https).
  virtual void Open(const std::string& url) = 0;
  // A page on the PC (".html"), by its full path: a launch page (runtime/launch_page.h), so that
  // an address with a secret in it never stands on the opener's or the browser's command line.
  virtual void OpenPage(const std::string& path) = 0;
};

}  // namespace kvr
