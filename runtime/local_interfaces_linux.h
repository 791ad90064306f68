#pragma once
// The PC's network interfaces on Linux, read once from getifaddrs for every back end that needs
// them (adapters, neighbour resolution, the neighbour sweep): each link with its index, name,
// flags, link-layer type and hardware address, and its IPv4 addresses with their masks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr {

struct LocalNet {
  uint32_t address = 0;  // host order
  uint32_t mask = 0;     // host order; 0 when the system gave none
  bool Holds(uint32_t a) const { return mask != 0 && (a & mask) == (address & mask); }
};

struct LocalInterface {
  int ifindex = 0;
  std::string name;
  unsigned flags = 0;             // IFF_*
  unsigned arphrd = 0;            // ARPHRD_*
  std::vector<uint8_t> hardware;  // at most 8 bytes
  // IPv4, in the system's order (secondary addresses under labels "name:tag" included).
  std::vector<LocalNet> nets;

  bool loopback() const;
  // Administratively up with the link running.
  bool up() const;
  bool Owns(uint32_t address) const;
};

// The interfaces in the system's order, or nothing with `error` set when it could not be asked.
std::optional<std::vector<LocalInterface>> ReadLocalInterfaces(std::string* error = nullptr);

}  // namespace kvr
