#include "runtime/adapter_source_linux.h"
#include "runtime/platform.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/local_interfaces_linux.h"

namespace kvr {

namespace {

constexpr uint8_t kIfTypeOther = 1;
constexpr uint8_t kIfTypePpp = 23;
constexpr uint8_t kIfTypeIeee1394 = 144;
constexpr uint8_t kIfTypeInfiniband = 199;
constexpr unsigned kArphrdIp6Gre = 823;  // not in the C library's list

// A file that is empty or does not open gives an empty string, which OperStatusFromOperstate
// settles by the running flag.
std::string ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The value of KEY= in a uevent file, or empty.
std::string UeventValue(const std::filesystem::path& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The length test comes first so that line[key.size()] exists. With key DRIVER,
    // "DRIVER=e1000e" gives "e1000e", while "DRIVERS=x" is passed over because its seventh
    // character is not '='.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// One link-layer record joined with at most one IPv4 address; address and prefix_length mean
// something only when has_ipv4 is set.
struct Interface {
  int ifindex = 0;
  std::string name;
  unsigned flags = 0;
  unsigned arphrd = 0;
  std::vector<uint8_t> hardware;
  bool has_ipv4 = false;
  std::string address;
  int prefix_length = 0;
};

std::string Describe(const Interface& i, uint8_t if_type) {
  const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / i.name;
  std::error_code ec;
  const std::string driver = UeventValue(sys / "device" / "uevent", "DRIVER");
  const std::string devtype = UeventValue(sys / "uevent", "DEVTYPE");
  // Hardware-backed interfaces have a device entry in sysfs, while veth or tap interfaces have
  // none. The error_code overload turns a failed lookup into false instead of an exception.
  const bool physical = std::filesystem::exists(sys / "device", ec);
  std::string text;
  switch (if_type) {
    case kIfTypeLoopback:
      text = "Software Loopback Interface";
      break;
    case kIfTypeWifi:
      text = "Wi-Fi adapter";
      break;
    case kIfTypeEthernet:
      if (devtype == "bridge") {
        text = "Bridge";
      } else if (devtype == "vlan") {
        text = "VLAN adapter";
      } else {
        text = physical ? "Ethernet adapter" : "Virtual Ethernet adapter";
      }
      break;
    case kIfTypeTunnel:
      text = "Tunnel adapter";
      break;
    default:
      text = "Network adapter";
      break;
  }
  // A wired card bound to e1000e reads "Ethernet adapter (e1000e)".
  if (!driver.empty()) text += " (" + driver + ")";
  return text;
}

}  // namespace

uint8_t IanaIfType(unsigned arphrd, bool wireless) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return wireless ? kIfTypeWifi : kIfTypeEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return kIfTypeWifi;
    case ARPHRD_LOOPBACK:
      return kIfTypeLoopback;
    case ARPHRD_PPP:
      return kIfTypePpp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArphrdIp6Gre:
    case ARPHRD_NONE:  // tun, WireGuard
      return kIfTypeTunnel;
    case ARPHRD_INFINIBAND:
      return kIfTypeInfiniband;
    case ARPHRD_IEEE1394:
      return kIfTypeIeee1394;
    default:
      return kIfTypeOther;
  }
}

uint8_t OperStatusFromOperstate(std::string_view operstate, bool running) {
  if (operstate == "up") return kOperStatusUp;
  if (operstate == "down") return kOperStatusDown;
  if (operstate == "testing") return 3;
  if (operstate == "dormant") return 5;
  if (operstate == "notpresent") return 6;
  if (operstate == "lowerlayerdown") return 7;
  // "unknown", or nothing to read.
  return running ? kOperStatusUp : kOperStatusDown;
}

std::optional<std::vector<RawAdapter>> AdapterSourceLinux::Enumerate(std::string* error) {
  const auto local = ReadLocalInterfaces(error);
  if (!local) return std::nullopt;
  std::vector<Interface> interfaces;
  for (const LocalInterface& li : *local) {
    Interface i;
    i.ifindex = li.ifindex;
    i.name = li.name;
    i.flags = li.flags;
    i.arphrd = li.arphrd;
    i.hardware = li.hardware;
    if (!li.nets.empty()) {  // the first address only
      char text[INET_ADDRSTRLEN] = {};
      const in_addr in{htonl(li.nets.front().address)};
      if (inet_ntop(AF_INET, &in, text, sizeof(text))) {
        i.has_ipv4 = true;
        i.address = text;
        i.prefix_length = std::popcount(li.nets.front().mask);
      }
    }
    interfaces.push_back(std::move(i));
  }
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const Interface& x, const Interface& y) { return x.ifindex < y.ifindex; });

  std::vector<RawAdapter> out;
  for (const auto& i : interfaces) {
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / i.name;
    std::error_code ec;
    const bool wireless = std::filesystem::exists(sys / "wireless", ec) ||
                          std::filesystem::exists(sys / "phy80211", ec) ||
                          UeventValue(sys / "uevent", "DEVTYPE") == "wlan";
    const bool running = (i.flags & IFF_UP) && (i.flags & IFF_RUNNING);
    RawAdapter r;
    r.if_type = IanaIfType(i.arphrd, wireless);
    r.oper_status = OperStatusFromOperstate(ReadFirstLine(sys / "operstate"), running);
    if (!i.has_ipv4 && r.oper_status == kOperStatusUp) continue;
    r.name = i.name;
    r.friendly_name = i.name;
    r.address = i.address;
    r.prefix_length = i.prefix_length;
    r.description = Describe(i, r.if_type);
    // The loopback's all-zero "address" is no hardware address.
    if (r.if_type != kIfTypeLoopback) r.hardware_address = i.hardware;
    out.push_back(std::move(r));
  }
  return out;
}

// The Windows source defines the same function, so a build links just one of the two.
std::unique_ptr<AdapterSource> MakeAdapterSource() {
  return std::make_unique<AdapterSourceLinux>();
}

}  // namespace kvr
