// Restore: a device's recorded settings from the site store onto a device of the table, or onto a
// replacement board. A preview first (what differs from the target's record, what is left as it
// is), then the job, which links and plans again as a settings job does. Keys come with the
// request, as /api/set takes them, and go nowhere but the device.

#include "dashboard/routes.h"
#include "dashboard/server.h"
#include "fleet/change_diff.h"
#include "fleet/device_ops.h"
#include "inventory/restore.h"
#include "inventory/site_store.h"
#include "protocol/text.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

// The server's site store, a connection of its own per request and per job (a store is for one
// thread).
std::unique_ptr<inventory::SiteStore> OpenStore(const std::optional<std::filesystem::path>& path) {
  if (!path) throw inventory::StoreError("this server has no site store");
  return std::make_unique<inventory::SiteStore>(*path);
}

std::optional<std::string> KeyOf(const json& body, const char* name, Refusal* refusal) {
  if (!body.contains(name) || body[name].is_null()) return std::nullopt;
  if (!body[name].is_string()) {
    *refusal = {400, std::string("\"") + name + "\" must be text"};
    return std::nullopt;
  }
  return body[name].get<std::string>();
}

}  // namespace

void AddRestoreRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  const std::optional<std::filesystem::path> store_path = ctx.options.site_store;
  s.Post("/api/restore", [&engine, store_path](const httplib::Request& req,
                                               httplib::Response& res) {
    const auto body =
        JsonBody(req, res, {"from", "to", "ap_key", "sta_key", "web_key", "reboot", "preview"});
    if (!body) return;
    if (!body->contains("from") || !(*body)["from"].is_string()) {
      return SendError(res, 400, "\"from\" must be a device (MAC or address), with @TIME or not");
    }
    if (!body->contains("to") || !(*body)["to"].is_string()) {
      return SendError(res, 400, "\"to\" must be the target's address");
    }
    for (const char* flag : {"reboot", "preview"}) {
      if (body->contains(flag) && !(*body)[flag].is_boolean()) {
        return SendError(res, 400, std::string("\"") + flag + "\" must be true or false");
      }
    }
    Refusal refusal;
    inventory::RestoreKeys keys;
    keys.ap_key = KeyOf(*body, "ap_key", &refusal);
    keys.sta_key = KeyOf(*body, "sta_key", &refusal);
    keys.web_key = KeyOf(*body, "web_key", &refusal);
    if (!refusal.message.empty()) return SendRefusal(res, refusal);
    const auto target = ParseIpv4((*body)["to"].get<std::string>());
    if (!target) return SendError(res, 400, "\"to\" must be the target's address");
    const auto live = engine.Device(*target);
    if (!live) {
      return SendError(res, 400, Ipv4Text(*target) + " is not in the device table; scan it first");
    }

    inventory::RestorePoint point;
    inventory::RestoreState state;
    try {
      const auto source = inventory::ParseRestoreSource((*body)["from"].get<std::string>());
      point = OpenStore(store_path)->SettingsAt(source.device, source.at_ms);
      state = inventory::DesiredState(point, keys, body->value("reboot", false) == true);
    } catch (const inventory::RestoreInputError& e) {
      return SendError(res, 400, e.what());
    } catch (const inventory::StoreError& e) {
      return SendError(res, 400, e.what());
    }
    if (!state.desired) {
      return SendError(res, 400, "nothing of " + point.mac + "'s recorded settings can be written");
    }

    if (body->value("preview", false) == true) {
      // Against the record the table holds; the job links and compares again before it writes.
      fleet::Job seen;
      seen.address = *target;
      seen.link = live->info;
      seen.diff = fleet::DiffWithRecord(*state.desired, live->info).fields;
      json out = inventory::RestorePreviewJson(point, state, seen);
      out["lines"] = inventory::RestorePreviewLines(point, state, seen);
      return SendJson(res, 200, out);
    }

    // The device the table knows at that address, and no other that took it meanwhile.
    std::vector<fleet::Job> jobs = {fleet::MakeSetJob(*target, *state.desired, live->info.mac)};
    auto then = [point,
                 store_path](const std::vector<fleet::Job>& done) -> std::vector<std::string> {
      if (done.size() != 1 || done[0].failed || !done[0].link) return {};
      if (!inventory::IsReplacement(point, done[0])) return {};
      const std::string mac = done[0].link->MacText();
      try {
        OpenStore(store_path)->MarkReplaced(point.site_id, point.mac, mac, std::nullopt);
      } catch (const inventory::StoreError& e) {
        return {std::string("the site store could not record the replacement: ") + e.what()};
      }
      return {mac + " took the place of " + point.mac + " at " + point.site};
    };
    const auto id = engine.StartJobsThen("restore", std::move(jobs), 1, then, &refusal);
    SendJobStarted(res, id, refusal);
  });
}

}  // namespace kvr::dashboard
