#include "runtime/neighbour_sweep_linux.h"

#include <algorithm>

#include "runtime/local_interfaces_linux.h"
#include "runtime/neighbour_sweep_helper_linux.h"
#include "runtime/neighbour_sweep_kernel_linux.h"
#include "runtime/neighbour_sweep_raw_linux.h"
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
  const auto interfaces = ReadLocalInterfaces();
  if (!interfaces) return out;
  for (const LocalInterface& local : *interfaces) {
    LinkInterface li;
    li.ifindex = local.ifindex;
    li.name = local.name;
    li.loopback = local.loopback();
    li.up = local.up();
    if (local.hardware.size() == 6) {
      std::copy(local.hardware.begin(), local.hardware.end(), li.mac.begin());
      li.has_mac = true;
    }
    for (const LocalNet& n : local.nets) li.nets.push_back(LinkNet{n.address, n.mask});
    out.push_back(std::move(li));
  }
  return out;
}

// Returns a pointer into `interfaces`, valid only while that vector is unchanged, or null when
// nothing fits.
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
    // Strictly greater, so the first interface wins a tie and one that holds none of the hosts is
    // not chosen.
    if (count > best_count) {
      best = &li;
      best_count = count;
    }
  }
  return best;
}

std::unique_ptr<NeighbourSweep> MakeNeighbourSweep() {
  if (auto raw = NeighbourSweepRawLinux::Open()) return raw;
  // Without the capability: raw ARP through the installed helper that has it, where there is one.
  if (const std::string helper = FindArpHelper(); !helper.empty()) {
    return std::make_unique<NeighbourSweepHelperLinux>(
        helper, std::make_unique<NeighbourSweepKernelLinux>());
  }
  return std::make_unique<NeighbourSweepKernelLinux>();
}

}  // namespace kvr
