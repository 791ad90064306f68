#pragma once
// Linux back ends of the neighbour sweep, and what they share: the local interfaces with their
// subnets, and the choice of the interface a range is swept from.
//  - NeighbourSweepRawLinux (neighbour_sweep_raw_linux.h): ARP requests and replies on a raw
//  link-layer socket;
//    needs root or CAP_NET_RAW, and no neighbour-table entries at all.
//  - NeighbourSweepHelperLinux (neighbour_sweep_helper_linux.h): the same, run by the kvr-arp-sweep
//  helper that
//    holds CAP_NET_RAW, for ordinary users;
//  - NeighbourSweepKernelLinux (neighbour_sweep_kernel_linux.h): the kernel resolves, triggered by
//  a
//    datagram, in batches that keep below the neighbour table's limits; for ordinary users.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/neighbour_sweep.h"

namespace kvr {

struct LinkNet {
  uint32_t address = 0;  // host order
  uint32_t mask = 0;
  bool Holds(uint32_t a) const { return mask != 0 && (a & mask) == (address & mask); }
};

struct LinkInterface {
  int ifindex = 0;
  std::string name;
  bool loopback = false;
  bool up = false;
  bool has_mac = false;
  MacBytes mac{};
  std::vector<LinkNet> nets;

  bool OnLink(uint32_t a) const;
  bool Owns(uint32_t a) const;
};

std::vector<LinkInterface> ReadLinkInterfaces();

// The interface holding `source` when it is not 0; otherwise the interface (up, not loopback)
// whose subnets hold most of `hosts`. Null when there is none.
const LinkInterface* PickSweepInterface(const std::vector<LinkInterface>& interfaces,
                                        const std::vector<uint32_t>& hosts, uint32_t source);

}  // namespace kvr
