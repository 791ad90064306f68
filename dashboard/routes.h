#pragma once
// The API's handlers, one file per area (the page, devices, scans, jobs and their events,
// settings, firmware, presence and metrics, sites). The server sets the access rules and the
// limits, then each area adds its handlers here.

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/engine.h"
#include "dashboard/requests.h"

namespace kvr::dashboard {

struct ServerOptions;

// What the handlers share: the engine, the server's options and its stream count.
struct RouteContext {
  Engine& engine;
  const ServerOptions& options;
  const std::atomic<bool>& stopping;
  std::atomic<size_t>& streams;
};

void SendJson(httplib::Response& res, int status, const nlohmann::json& body);
void SendError(httplib::Response& res, int status, const std::string& message);
void SendRefusal(httplib::Response& res, const Refusal& refusal);
// The body of a JSON request as an object with only `known` keys; otherwise the refusal is sent.
std::optional<nlohmann::json> JsonBody(const httplib::Request& req, httplib::Response& res,
                                       const std::vector<std::string>& known);
// 202 with the job's number, or the refusal.
void SendJobStarted(httplib::Response& res, const std::optional<uint64_t>& id,
                    const Refusal& refusal);

void AddPageRoutes(httplib::Server& s);
void AddDeviceRoutes(httplib::Server& s, const RouteContext& ctx);
void AddScanRoutes(httplib::Server& s, const RouteContext& ctx);
void AddJobRoutes(httplib::Server& s, const RouteContext& ctx);
void AddSettingsRoutes(httplib::Server& s, const RouteContext& ctx);
void AddFirmwareRoutes(httplib::Server& s, const RouteContext& ctx);
// POST /api/restore: recorded settings from the site store onto a device (routes_restore.cpp).
void AddRestoreRoutes(httplib::Server& s, const RouteContext& ctx);
// A site's document: GET /api/sites/{NAME}/export, POST /api/sites/import.
void AddSiteTransferRoutes(httplib::Server& s, const RouteContext& ctx);
void AddMetricsRoutes(httplib::Server& s, const RouteContext& ctx);
// The site chosen, and the store's names, tags and history of its devices.
void AddSiteRoutes(httplib::Server& s, const RouteContext& ctx);

}  // namespace kvr::dashboard
