#include "fleet/row_match.h"

#include <array>
#include <map>

#include "protocol/text.h"

namespace kvr::fleet {

RowMatch MatchRows(const std::vector<ChangeRow>& rows, const std::vector<FoundDevice>& probed) {
  RowMatch match;
  std::map<std::array<uint8_t, 6>, uint32_t> by_mac;
  for (const auto& f : probed) by_mac[f.info.mac] = f.address;
  // Two rows for one device would interleave their file transfers to it.
  std::map<uint32_t, size_t> row_of;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ChangeRow& row = rows[i];
    std::optional<uint32_t> address = row.address;
    if (!address && row.mac) {
      const auto it = by_mac.find(*row.mac);
      if (it == by_mac.end()) {
        match.unmatched.push_back(
            {MacText(*row.mac),
             "line " + std::to_string(row.line) + ": no device with this MAC among the targets"});
        continue;
      }
      address = it->second;
    }
    if (!address) continue;
    if (const auto [seen, added] = row_of.emplace(*address, row.line); !added) {
      match.error = "line " + std::to_string(row.line) + ": " + Ipv4Text(*address) +
                    " already has a row (line " + std::to_string(seen->second) + ")";
      match.matched.clear();
      match.unmatched.clear();
      return match;
    }
    match.matched.push_back({i, *address});
  }
  return match;
}

}  // namespace kvr::fleet
