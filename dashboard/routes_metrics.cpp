// The presence check's counts, and the metrics for Prometheus (behind the token like the API).

#include "dashboard/metrics.h"
#include "dashboard/routes.h"

namespace kvr::dashboard {

void AddMetricsRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  s.Get("/api/presence", [&engine](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, PresenceJson(engine.PresenceSummary()));
  });
  s.Get("/metrics", [&engine](const httplib::Request&, httplib::Response& res) {
    // The counts first: a device the table gains meanwhile shows in the rows only.
    const PresenceCounts presence = engine.PresenceSummary();
    res.set_content(MetricsText(engine.Devices(), presence), kMetricsContentType);
  });
}

}  // namespace kvr::dashboard
