#pragma once
// Address ranges typed on the command line: "10.0.0.0/22", "192.168.1.20-192.168.1.40",
// "192.168.1.20-40" or a single address, and their expansion into host addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::fleet {

// The most hosts one command will touch; a /16 is already far more than a device LAN holds.
inline constexpr uint64_t kMaxRangeHosts = 65536;

struct AddressRange {
  uint32_t first = 0;  // host order, inclusive
  uint32_t last = 0;   // host order, inclusive
  uint64_t size() const { return uint64_t{last} - first + 1; }
};

struct RangeParse {
  std::optional<AddressRange> range;
  std::string error;  // one line, set when range is not
};

// A CIDR block leaves out its network and broadcast addresses (except /31 and /32, which have
// none). A start-end range is taken as written; its end may be the last octet alone.
RangeParse ParseRange(std::string_view text);

// Whether `text` looks like a range rather than a single address (has "/" or "-").
bool IsRangeText(std::string_view text);

// The block of an adapter's address and prefix length, without network and broadcast addresses.
std::optional<AddressRange> SubnetRange(uint32_t address, int prefix_length);

// Every address of the ranges, ascending, each once. Nothing (with an error) past kMaxRangeHosts.
std::optional<std::vector<uint32_t>> ExpandRanges(const std::vector<AddressRange>& ranges,
                                                  std::string* error);

// 127.0.0.0/8: no link layer, so neither echo nor neighbour resolution means anything there.
inline bool IsLoopback(uint32_t address) {
  return (address >> 24) == 127;
}

}  // namespace kvr::fleet
