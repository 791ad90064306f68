#include "inventory/store_json.h"

namespace kvr::inventory {

namespace {

template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json SiteJson(const Site& site) {
  return {{"name", site.name},
          {"ranges", site.ranges},
          {"adapter", OrNull(site.adapter)},
          {"notes", site.notes}};
}

nlohmann::json HistoryJson(const HistoryEntry& e) {
  return {{"time", UtcText(e.at_ms)},
          {"site", e.site},
          {"mac", e.mac},
          {"what", e.kind},
          {"field", e.field},
          {"from", OrNull(e.before)},
          {"to", OrNull(e.after)},
          {"job", OrNull(e.job_id)},
          {"job_kind", e.job_kind},
          {"seen_by_job", OrNull(e.seen_job_id)}};
}

}  // namespace kvr::inventory
