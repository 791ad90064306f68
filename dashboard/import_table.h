#pragma once
// A settings table (kvrctl set --from-csv's format) brought in through the page: its rows matched
// to the devices of the table by address or MAC, and per device what would change, before
// anything is sent. Keys are not taken from a table through the page: a *_key_file column names
// a file on this computer, which a web page has no business reading; keys go through the form.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/engine.h"
#include "fleet/change_set.h"

namespace kvr::dashboard {

struct ImportRow {
  size_t line = 0;
  std::optional<uint32_t> address;  // when matched
  std::optional<std::array<uint8_t, 6>> mac;
  std::optional<fleet::ChangeSet> changes;  // when valid
  std::string error;
  nlohmann::json preview;  // {"line", "address", "mac", "ok", "error", "changes": [{key,from,to}]}
};

// Nothing (with the refusal) when the table itself cannot be read.
std::optional<std::vector<ImportRow>> PlanImport(const std::string& csv, const Engine& engine,
                                                 Refusal* refusal);

}  // namespace kvr::dashboard
