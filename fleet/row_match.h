#pragma once
// Which device each row of a settings table is for: the row's address, or the device among the
// targets that reports the row's MAC. A MAC that two targets report selects neither: one of them
// copies the other's, and the settings (keys included) must not go to the copy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/change_csv.h"
#include "fleet/discovery.h"

namespace kvr::fleet {

// A row that goes to no device: a failed target of its own, named by its address when it has one
// (a device of a MAC that several report), else by the MAC it asked for.
struct UnmatchedRow {
  std::string mac;
  std::string error;
  std::optional<uint32_t> address;
  size_t row = 0;  // index into the rows
};

struct RowTarget {
  size_t row = 0;  // index into the rows
  uint32_t address = 0;
};

struct RowMatch {
  std::vector<RowTarget> matched;  // in the rows' order
  std::vector<UnmatchedRow> unmatched;
  std::string error;  // set: the whole table is refused (two rows for one device)
};

// `probed`: the targets that answered a link probe, with the MAC each reports.
RowMatch MatchRows(const std::vector<ChangeRow>& rows, const std::vector<FoundDevice>& probed);

}  // namespace kvr::fleet
