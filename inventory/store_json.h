#pragma once
// What the site store keeps, as the JSON that kvrctl --json prints and the dashboard's API
// answers, written once for both.

#include <nlohmann/json.hpp>

#include "inventory/site_store.h"

namespace kvr::inventory {

// {"name", "ranges", "adapter" (null without one), "notes"}
nlohmann::json SiteJson(const Site& site);
// One line of a device's history: {"time", "site", "mac", "what", "field", "from", "to", "job",
// "job_kind", "seen_by_job"}; values a device sent stay as it sent them (the reader shows them as
// text).
nlohmann::json HistoryJson(const HistoryEntry& entry);

}  // namespace kvr::inventory
