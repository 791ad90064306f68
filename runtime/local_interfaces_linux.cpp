#include "runtime/local_interfaces_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvr {

namespace {

uint32_t HostOrder(const sockaddr* a) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
}

}  // namespace

bool LocalInterface::loopback() const {
  return (flags & IFF_LOOPBACK) != 0;
}

bool LocalInterface::up() const {
  return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

bool LocalInterface::Owns(uint32_t address) const {
  return std::any_of(nets.begin(), nets.end(),
                     [address](const LocalNet& n) { return n.address == address; });
}

std::optional<std::vector<LocalInterface>> ReadLocalInterfaces(std::string* error) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    if (error) *error = std::string("getifaddrs: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<LocalInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    LocalInterface li;
    li.ifindex = ll->sll_ifindex;
    li.name = a->ifa_name;
    li.flags = a->ifa_flags;
    li.arphrd = ll->sll_hatype;
    li.hardware.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
    out.push_back(std::move(li));
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    // Secondary addresses carry a label "name:tag" that begins with the interface's name.
    std::string name = a->ifa_name;
    name = name.substr(0, name.find(':'));
    LocalNet net;
    net.address = HostOrder(a->ifa_addr);
    if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
      net.mask = HostOrder(a->ifa_netmask);
    }
    for (auto& li : out) {
      if (li.name == name) li.nets.push_back(net);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kvr
