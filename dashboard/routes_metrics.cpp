// The presence check's counts, and the metrics for Prometheus (behind the token like the API).

#include "dashboard/metrics.h"
#include "dashboard/routes.h"

namespace kvr::dashboard {

namespace {

// The counts over the rows GET /api/devices shows (a site's expected devices that the table does
// not hold among them, offline), with the check's time and interval.
PresenceCounts CountRows(const nlohmann::json& rows, PresenceCounts counts) {
  counts.online = 0;
  counts.offline = 0;
  for (const auto& row : rows) ++(row.value("online", false) ? counts.online : counts.offline);
  return counts;
}

}  // namespace

void AddMetricsRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  s.Get("/api/presence", [&engine](const httplib::Request&, httplib::Response& res) {
    const PresenceCounts checked = engine.PresenceSummary();
    SendJson(res, 200, PresenceJson(CountRows(engine.DeviceRows(), checked)));
  });
  s.Get("/metrics", [&engine](const httplib::Request&, httplib::Response& res) {
    const PresenceCounts checked = engine.PresenceSummary();
    const nlohmann::json rows = engine.DeviceRows();
    res.set_content(MetricsText(rows, CountRows(rows, checked)), kMetricsContentType);
  });
}

}  // namespace kvr::dashboard
