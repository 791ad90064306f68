// A site moved between PCs: its document as a download, and a document brought in (a new site,
// another name, or merged into the site of its name), as kvrctl site export and import do.

#include <memory>

#include "dashboard/routes.h"
#include "dashboard/server.h"
#include "inventory/site_store.h"
#include "inventory/site_transfer.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

// A file name for the download: the site's name with everything but letters, digits, dots and
// dashes made "_" (the header holds no quote, no line break, nothing a browser would take as a
// path).
std::string DownloadName(const std::string& site) {
  std::string name;
  for (char c : site.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.';
    name += plain ? c : '_';
  }
  return "kvr-site-" + name + ".json";
}

// The user's site store, one connection per request: a request's thread has it to itself.
std::unique_ptr<inventory::SiteStore> OpenStore(const ServerOptions& options,
                                                httplib::Response& res) {
  if (!options.site_store) {
    SendError(res, 503, "this server has no site store");
    return nullptr;
  }
  try {
    return std::make_unique<inventory::SiteStore>(*options.site_store);
  } catch (const inventory::StoreError& e) {
    SendError(res, 503, std::string("the site store cannot be opened: ") + e.what());
    return nullptr;
  }
}

}  // namespace

void AddSiteTransferRoutes(httplib::Server& s, const RouteContext& ctx) {
  const ServerOptions& options = ctx.options;

  // ?history=true: with the devices' history and the jobs that made it. The name is any text (a
  // line break in it is refused with its reason, not as a path unknown).
  s.Get(R"(/api/sites/([\s\S]+)/export)",
        [&options](const httplib::Request& req, httplib::Response& res) {
          const std::string name = req.matches[1].str();
          if (const auto problem = inventory::LabelProblem(name, inventory::kMaxSiteNameBytes)) {
            return SendError(res, 400, "the site's name " + *problem);
          }
          const std::string history = req.get_param_value("history");
          if (!history.empty() && history != "true" && history != "false") {
            return SendError(res, 400, "\"history\" must be true or false");
          }
          auto store = OpenStore(options, res);
          if (!store) return;
          std::optional<inventory::SiteSnapshot> snapshot;
          try {
            snapshot = store->Snapshot(name, history == "true");
          } catch (const inventory::StoreError& e) {
            return SendError(res, 503, e.what());
          }
          if (!snapshot) return SendError(res, 404, "no such site");
          res.set_header("Content-Disposition",
                         "attachment; filename=\"" + DownloadName(snapshot->site.name) + "\"");
          res.set_content(inventory::SiteDocumentText(*snapshot), "application/json");
        });

  // {"document": the export, "merge": false, "as": NAME or null}. Checked whole before anything
  // is written; written in one transaction.
  s.Post("/api/sites/import", [&options](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      return SendError(res, 415, "send the body as application/json");
    }
    // A site's document with its history is larger than other requests: it may take the whole
    // request size the server accepts.
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return SendError(res, 400, "the body is not valid JSON");
    if (!body.is_object()) return SendError(res, 400, "the body must be a JSON object");
    for (const auto& item : body.items()) {
      if (item.key() != "document" && item.key() != "merge" && item.key() != "as") {
        return SendError(res, 400, "unknown key \"" + item.key().substr(0, 40) + "\"");
      }
    }
    if (!body.contains("document")) return SendError(res, 400, "\"document\" is missing");
    inventory::ImportRequest request;
    if (body.contains("merge")) {
      if (!body["merge"].is_boolean())
        return SendError(res, 400, "\"merge\" must be true or false");
      request.merge = body["merge"].get<bool>();
    }
    if (body.contains("as") && !body["as"].is_null()) {
      if (!body["as"].is_string()) return SendError(res, 400, "\"as\" must be a site's name");
      const std::string as = body["as"].get<std::string>();
      if (as.empty()) return SendError(res, 400, "\"as\": a site needs a name");
      if (const auto problem = inventory::LabelProblem(as, inventory::kMaxSiteNameBytes)) {
        return SendError(res, 400, "\"as\": the name " + *problem);
      }
      request.as = as;
    }
    std::string error;
    const auto snapshot = inventory::ParseSiteDocument(body["document"], &error);
    if (!snapshot) return SendError(res, 400, error + "; nothing was imported");
    auto store = OpenStore(options, res);
    if (!store) return;
    inventory::ImportReport report;
    try {
      report = store->ImportSite(*snapshot, request);
    } catch (const inventory::SiteExists& e) {
      return SendError(res, 409,
                       std::string(e.what()) +
                           "; nothing was imported (\"as\": NAME imports it under another name, "
                           "\"merge\": true into that site)");
    } catch (const inventory::StoreError& e) {
      return SendError(res, 503, std::string(e.what()) + "; nothing was imported");
    }
    SendJson(res, 200,
             {{"site", report.site},
              {"merged", report.merged},
              {"devices_added", report.devices_added},
              {"devices_updated", report.devices_updated},
              {"jobs_added", report.jobs_added},
              {"events_added", report.events_added}});
  });
}

}  // namespace kvr::dashboard
