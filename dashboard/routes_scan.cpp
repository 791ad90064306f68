// Scans, and the ranges scanned last.

#include <algorithm>

#include "dashboard/routes.h"
#include "dashboard/server.h"
#include "dashboard/state_file.h"
#include "protocol/config_files.h"

namespace kvr::dashboard {

using nlohmann::json;

void AddScanRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  const ServerOptions& options = ctx.options;
  s.Get("/api/state", [&options](const httplib::Request&, httplib::Response& res) {
    json ranges = json::array();
    if (options.state_file) ranges = LoadRanges(*options.state_file);
    SendJson(
        res, 200,
        {{"ranges", ranges}, {"max_targets", kMaxTargets}, {"max_image_bytes", kMaxImageSize}});
  });

  s.Post("/api/scan", [&engine, &options](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res, {"ranges"});
    if (!body) return;
    Refusal refusal;
    const auto ranges = ParseRanges(*body, &refusal);
    if (!ranges) return SendRefusal(res, refusal);
    const auto id = engine.StartScan(*ranges, &refusal);
    if (!id) return SendRefusal(res, refusal);
    // Single addresses are devices added by hand, not ranges to remember.
    if (options.state_file && std::any_of(ranges->begin(), ranges->end(), [](const std::string& r) {
          return r == "subnet" || r.find_first_of("/-") != std::string::npos;
        })) {
      SaveRanges(*options.state_file, *ranges);
    }
    SendJson(res, 202, {{"job", *id}});
  });
}

}  // namespace kvr::dashboard
