#include "runtime/neighbour_sweep_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstring>

#include "runtime/arp_sweep_helper_linux.h"
#include "runtime/arp_sweep_raw_linux.h"
#include "runtime/neighbour_sweep_kernel_linux.h"
#include "runtime/platform.h"

namespace kvr {

bool LinkInterface::OnLink(uint32_t a) const {
  return std::any_of(nets.begin(), nets.end(), [a](const LinkNet& n) { return n.Holds(a); });
}

bool LinkInterface::Owns(uint32_t a) const {
  return std::any_of(nets.begin(), nets.end(), [a](const LinkNet& n) { return n.address == a; });
}

std::vector<LinkInterface> ReadLinkInterfaces() {
  std::vector<LinkInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    LinkInterface li;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    li.ifindex = ll->sll_ifindex;
    li.name = a->ifa_name;
    li.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    li.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    if (ll->sll_halen == 6) {
      std::memcpy(li.mac.data(), ll->sll_addr, 6);
      li.has_mac = true;
    }
    out.push_back(std::move(li));
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    // Secondary addresses carry a label "name:tag" that begins with the interface's name.
    std::string name = a->ifa_name;
    name = name.substr(0, name.find(':'));
    LinkNet net;
    net.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
      net.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    }
    for (auto& li : out) {
      if (li.name == name) li.nets.push_back(net);
    }
  }
  freeifaddrs(list);
  return out;
}

const LinkInterface* PickSweepInterface(const std::vector<LinkInterface>& interfaces,
                                        const std::vector<uint32_t>& hosts, uint32_t source) {
  if (source != 0) {
    for (const auto& li : interfaces) {
      if (li.Owns(source)) return &li;
    }
    return nullptr;
  }
  const LinkInterface* best = nullptr;
  size_t best_count = 0;
  for (const auto& li : interfaces) {
    if (li.loopback || !li.up) continue;
    const auto count = static_cast<size_t>(
        std::count_if(hosts.begin(), hosts.end(), [&](uint32_t h) { return li.OnLink(h); }));
    if (count > best_count) {
      best = &li;
      best_count = count;
    }
  }
  return best;
}

std::unique_ptr<NeighbourSweep> MakeNeighbourSweep() {
  if (auto raw = RawArpSweep::Open()) return raw;
  // Without the capability: raw ARP through the installed helper that has it, where there is one.
  if (const std::string helper = FindArpHelper(); !helper.empty()) {
    return std::make_unique<HelperArpSweep>(helper, std::make_unique<KernelNeighbourSweep>());
  }
  return std::make_unique<KernelNeighbourSweep>();
}

}  // namespace kvr
