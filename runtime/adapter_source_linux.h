#pragma once
// The PC's network adapters on Linux, from getifaddrs and /sys/class/net, mapped onto the IANA
// interface types and RFC 2863 operational states that the adapter filter expects.
//
// Listed, in interface-index order: every interface with an IPv4 address, and every interface
// without one that is not operational (a disconnected adapter that lost its lease). An interface
// that is up without IPv4 (a bridge port, an IPv6-only link) is not an IPv4 adapter and is left
// out, as the system's own IPv4 adapter list would leave it out.

#include <cstdint>
#include <string_view>

#include "runtime/host_facts.h"

namespace kvr {

class AdapterSourceLinux : public AdapterSource {
 public:
  std::optional<std::vector<RawAdapter>> Enumerate(std::string* error) override;
};

// IANA ifType for a Linux link-layer type (ARPHRD_*). Wireless interfaces report an Ethernet
// link-layer type, hence the flag.
uint8_t IanaIfType(unsigned arphrd, bool wireless);

// RFC 2863 ifOperStatus for the kernel's operstate text. "unknown" is what drivers without carrier
// reporting show (loopback, tun): it counts as up while the kernel marks the link running (admin up
// and not known to be down), else as down.
uint8_t OperStatusFromOperstate(std::string_view operstate, bool running);

}  // namespace kvr
