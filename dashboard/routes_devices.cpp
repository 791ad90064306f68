// The device table, its CSV export, and the actions on devices that take no settings (locate,
// reboot, reset).

#include "dashboard/export_table.h"
#include "dashboard/routes.h"
#include "fleet/device_ops.h"

namespace kvr::dashboard {

using nlohmann::json;

void AddDeviceRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  s.Get("/api/devices", [&engine](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, engine.DeviceRows());
  });

  // The devices named, as the page's CSV export (an empty list: the header alone).
  s.Post("/api/devices/csv", [&engine](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res, {"targets"});
    if (!body) return;
    std::vector<uint32_t> targets;
    if (!(body->contains("targets") && (*body)["targets"] == json::array())) {
      Refusal refusal;
      const auto parsed = ParseTargets(*body, &refusal);
      if (!parsed) return SendRefusal(res, refusal);
      targets = *parsed;
    }
    res.set_content(ExportCsv(engine.Devices(), targets), "text/csv; charset=utf-8");
  });

  for (const std::string op : {"locate", "reboot", "reset-defaults"}) {
    s.Post("/api/" + op, [&engine, op](const httplib::Request& req, httplib::Response& res) {
      const auto body = JsonBody(req, res, {"targets", "parallel"});
      if (!body) return;
      Refusal refusal;
      const auto targets = ParseTargets(*body, &refusal);
      if (!targets) return SendRefusal(res, refusal);
      const auto parallel = ParseParallel(*body, 32, &refusal);
      if (!parallel) return SendRefusal(res, refusal);
      std::vector<fleet::Job> jobs;
      for (uint32_t a : *targets) {
        jobs.push_back(op == "locate"   ? fleet::MakeLocateJob(a)
                       : op == "reboot" ? fleet::MakeRebootJob(a)
                                        : fleet::MakeResetJob(a));
      }
      const auto id = engine.StartJobs(op, std::move(jobs), *parallel, &refusal);
      SendJobStarted(res, id, refusal);
    });
  }
}

}  // namespace kvr::dashboard
