/*
 * Resolves table rows to device addresses in three passes: probed devices are grouped by MAC, the
 * MACs that rows ask for and several addresses report are marked, then each row becomes matched
 * targets or unmatched entries. The marks must be complete before the last pass, since a later row
 * can bar a device that an earlier row names by address. A second row for one device ends the
 * matching with an error and empty lists.
 */
#include "fleet/row_match.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "protocol/text.h"

namespace kvr::fleet {

namespace {

using Mac = std::array<uint8_t, 6>;

// "10.0.0.5 and 10.0.0.9", "10.0.0.5, 10.0.0.6 and 10.0.0.9"
std::string AddressList(const std::vector<uint32_t>& addresses) {
  std::string out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += i + 1 == addresses.size() ? " and " : ", ";
    out += Ipv4Text(addresses[i]);
  }
  return out;
}

}  // namespace

RowMatch MatchRows(const std::vector<ChangeRow>& rows, const std::vector<FoundDevice>& probed) {
  RowMatch match;
  std::map<Mac, std::vector<uint32_t>> by_mac;
  for (const auto& f : probed) {
    // An address probed twice counts once per MAC, or a single device would look like two that
    // share it.
    auto& list = by_mac[f.info.mac];
    if (std::find(list.begin(), list.end(), f.address) == list.end()) list.push_back(f.address);
  }
  // Devices of a MAC that a row asks for and several targets report: nothing goes to any of them.
  struct Shared {
    std::string mac;
    std::string why;
  };
  std::map<uint32_t, Shared> shared_mac;
  for (const ChangeRow& row : rows) {
    // A row with an address is matched by that alone, so its MAC bars nothing here.
    if (row.address || !row.mac) continue;
    const auto it = by_mac.find(*row.mac);
    if (it == by_mac.end() || it->second.size() < 2) continue;
    const std::string why = "MAC " + MacText(*row.mac) + " is reported by " +
                            AddressList(it->second) + "; nothing sent";
    for (uint32_t a : it->second) shared_mac.emplace(a, Shared{MacText(*row.mac), why});
  }
  // Two rows for one device would interleave their file transfers to it.
  std::map<uint32_t, size_t> row_of;
  std::set<uint32_t> failed;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ChangeRow& row = rows[i];
    const std::string line = "line " + std::to_string(row.line) + ": ";
    std::vector<uint32_t> addresses;
    if (row.address) {
      addresses.push_back(*row.address);
    } else if (row.mac) {
      const auto it = by_mac.find(*row.mac);
      if (it == by_mac.end()) {
        match.unmatched.push_back({MacText(*row.mac),
                                   line + "no device with this MAC among the targets", std::nullopt,
                                   i});
        continue;
      }
      addresses = it->second;
    }
    // A row of a MAC that several report goes to none of them, so it claims no device.
    for (uint32_t address : addresses.size() == 1 ? addresses : std::vector<uint32_t>{}) {
      // On a duplicate, emplace keeps the first row's entry, so the message can name both lines.
      if (const auto [seen, added] = row_of.emplace(address, row.line); !added) {
        match.error = line + Ipv4Text(address) + " already has a row (line " +
                      std::to_string(seen->second) + ")";
        match.matched.clear();
        match.unmatched.clear();
        return match;
      }
    }
    for (uint32_t address : addresses) {
      const auto shared = shared_mac.find(address);
      if (shared == shared_mac.end()) {
        match.matched.push_back({i, address});
      } else if (failed.insert(address).second) {
        match.unmatched.push_back({shared->second.mac, line + shared->second.why, address, i});
      }
    }
  }
  return match;
}

}  // namespace kvr::fleet
