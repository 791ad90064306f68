/*
 * Parses typed address ranges into inclusive pairs in host order, then expands them into one
 * sorted list of hosts. ParseRange tries a slash, then a dash, then a single address, and returns
 * either a range or an error. ExpandRanges expects ranges whose end is not before their start, as
 * ParseRange ensures, and checks the total before it allocates.
 */
#include "fleet/target_range.h"

#include <algorithm>

#include "protocol/text.h"

namespace kvr::fleet {

namespace {

std::optional<int> ParseSmallNumber(std::string_view text, int max) {
  // Three digits keep the value at 999 or less, so it cannot overflow before the check against
  // max.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

bool IsRangeText(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('-') != std::string_view::npos;
}

std::optional<AddressRange> SubnetRange(uint32_t address, int prefix_length) {
  if (prefix_length < 0 || prefix_length > 32) return std::nullopt;
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /22 the
  // shift is 10 and the mask FFFFFC00.
  const uint32_t mask = prefix_length == 0 ? 0u : ~uint32_t{0} << (32 - prefix_length);
  AddressRange r{address & mask, (address & mask) | ~mask};
  if (prefix_length <= 30) {
    ++r.first;
    --r.last;
  }
  return r;
}

RangeParse ParseRange(std::string_view text) {
  RangeParse out;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    const auto base = ParseIpv4(text.substr(0, slash));
    const auto prefix = ParseSmallNumber(text.substr(slash + 1), 32);
    if (!base || !prefix) {
      out.error = "invalid CIDR range " + Quoted(text) + " (expected e.g. 10.0.0.0/22)";
      return out;
    }
    out.range = SubnetRange(*base, *prefix);
    return out;
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    const auto first = ParseIpv4(text.substr(0, dash));
    const std::string_view end_text = text.substr(dash + 1);
    std::optional<uint32_t> last = ParseIpv4(end_text);
    if (!last && first) {
      // "192.168.1.20-40": the end replaces the last octet.
      if (const auto octet = ParseSmallNumber(end_text, 255)) {
        last = (*first & 0xFFFFFF00u) | static_cast<uint32_t>(*octet);
      }
    }
    if (!first || !last) {
      out.error = "invalid range " + Quoted(text) + " (expected e.g. 192.168.1.20-192.168.1.40)";
      return out;
    }
    if (*last < *first) {
      out.error = "invalid range " + Quoted(text) + ": its end lies before its start";
      return out;
    }
    out.range = AddressRange{*first, *last};
    return out;
  }
  if (const auto single = ParseIpv4(text)) {
    out.range = AddressRange{*single, *single};
    return out;
  }
  out.error = "invalid address or range " + Quoted(text);
  return out;
}

std::optional<std::vector<uint32_t>> ExpandRanges(const std::vector<AddressRange>& ranges,
                                                  std::string* error) {
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.size();
  // The sum counts overlapping ranges twice, as duplicates are removed only after expansion.
  if (total > kMaxRangeHosts) {
    if (error) {
      *error = "range too large: " + std::to_string(total) + " addresses (at most " +
               std::to_string(kMaxRangeHosts) + ")";
    }
    return std::nullopt;
  }
  std::vector<uint32_t> hosts;
  hosts.reserve(static_cast<size_t>(total));
  for (const auto& r : ranges) {
    for (uint64_t a = r.first; a <= r.last; ++a) hosts.push_back(static_cast<uint32_t>(a));
  }
  // unique removes only adjacent duplicates, so it depends on this sort.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace kvr::fleet
