// Settings: changes for the devices named, and a settings table (preview, then the write).

#include "dashboard/import_table.h"
#include "dashboard/routes.h"
#include "fleet/device_ops.h"

namespace kvr::dashboard {

using nlohmann::json;

void AddSettingsRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  s.Post("/api/set", [&engine](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(
        req, res, {"targets", "changes", "reboot", "parallel", "validate_only", "dry_run"});
    if (!body) return;
    Refusal refusal;
    const bool validate_only = body->value("validate_only", false) == true;
    if (body->contains("reboot") && !(*body)["reboot"].is_boolean()) {
      return SendError(res, 400, "\"reboot\" must be true or false");
    }
    if (!body->contains("changes")) return SendError(res, 400, "\"changes\" is missing");
    const auto changes =
        ParseChanges((*body)["changes"], body->value("reboot", false) == true, &refusal);
    if (!changes) return SendRefusal(res, refusal);
    if (validate_only) {
      return SendJson(res, 200, {{"ok", true}, {"changes", fleet::DescribeChanges(*changes)}});
    }
    const auto targets = ParseTargets(*body, &refusal);
    if (!targets) return SendRefusal(res, refusal);
    const auto parallel = ParseParallel(*body, 32, &refusal);
    if (!parallel) return SendRefusal(res, refusal);
    if (body->contains("dry_run") && !(*body)["dry_run"].is_boolean()) {
      return SendError(res, 400, "\"dry_run\" must be true or false");
    }
    // A dry run links and compares: its results say per device what would change.
    fleet::SetOptions options;
    options.dry_run = body->value("dry_run", false) == true;
    std::vector<fleet::Job> jobs;
    for (uint32_t a : *targets)
      jobs.push_back(fleet::MakeSetJob(a, *changes, std::nullopt, options));
    const auto id = engine.StartJobs("set", std::move(jobs), *parallel, &refusal);
    SendJobStarted(res, id, refusal);
  });

  s.Post("/api/import/preview", [&engine](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res, {"csv"});
    if (!body) return;
    if (!body->contains("csv") || !(*body)["csv"].is_string()) {
      return SendError(res, 400, "\"csv\" must be the table as text");
    }
    Refusal refusal;
    const auto rows = PlanImport((*body)["csv"].get<std::string>(), engine, &refusal);
    if (!rows) return SendRefusal(res, refusal);
    json out = json::array();
    for (const auto& r : *rows) out.push_back(r.preview);
    SendJson(res, 200, {{"rows", out}});
  });

  s.Post("/api/import", [&engine](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res, {"csv", "parallel"});
    if (!body) return;
    if (!body->contains("csv") || !(*body)["csv"].is_string()) {
      return SendError(res, 400, "\"csv\" must be the table as text");
    }
    Refusal refusal;
    const auto rows = PlanImport((*body)["csv"].get<std::string>(), engine, &refusal);
    if (!rows) return SendRefusal(res, refusal);
    const auto parallel = ParseParallel(*body, 32, &refusal);
    if (!parallel) return SendRefusal(res, refusal);
    if (rows->size() > kMaxTargets) {
      return SendError(res, 400,
                       "the table has more than " + std::to_string(kMaxTargets) + " rows");
    }
    std::vector<fleet::Job> jobs;
    json problems = json::array();
    for (const auto& r : *rows) {
      if (!r.error.empty()) problems.push_back(r.preview);
      if (r.changes) jobs.push_back(fleet::MakeSetJob(*r.address, *r.changes, r.mac));
    }
    // All rows or none, as kvrctl checks every row before the first goes out.
    if (!problems.empty()) {
      return SendJson(
          res, 400,
          {{"error", "rows of the table cannot be applied; nothing sent"}, {"rows", problems}});
    }
    if (jobs.empty()) return SendError(res, 400, "the table has no rows");
    const auto id = engine.StartJobs("set", std::move(jobs), *parallel, &refusal);
    SendJobStarted(res, id, refusal);
  });
}

}  // namespace kvr::dashboard
