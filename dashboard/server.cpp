#include "dashboard/server.h"

#include <httplib.h>

#include <memory>

#include "dashboard/export_table.h"
#include "dashboard/import_table.h"
#include "dashboard/requests.h"
#include "dashboard/state_file.h"
#include "fleet/device_ops.h"
#include "protocol/config_files.h"
#include "protocol/text.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

constexpr int kEventWaitMs = 15000;  // an SSE comment this often keeps proxies and idle timers calm

const char* const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
    "'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, status, {{"error", message}});
}

void SendRefusal(httplib::Response& res, const Refusal& r) {
  SendError(res, r.status, r.message);
}

bool IsJsonRequest(const httplib::Request& req) {
  const std::string type = req.get_header_value("Content-Type");
  return type.rfind("application/json", 0) == 0;
}

}  // namespace

DashboardServer::DashboardServer(Engine& engine, ServerOptions options)
    : engine_(engine), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  Routes();
}

DashboardServer::~DashboardServer() = default;

bool DashboardServer::Bind(std::string* error) {
  const std::string host = Ipv4Text(options_.listen.address);
  if (options_.listen.port == 0) {
    const int port = server_->bind_to_any_port(host);
    if (port <= 0) {
      if (error) *error = "cannot listen on " + host;
      return false;
    }
    options_.listen.port = static_cast<uint16_t>(port);
    return true;
  }
  if (!server_->bind_to_port(host, options_.listen.port)) {
    if (error) *error = "cannot listen on " + options_.listen.Text() + " (in use?)";
    return false;
  }
  return true;
}

void DashboardServer::Run() {
  server_->listen_after_bind();
}

void DashboardServer::Stop() {
  stopping_ = true;
  server_->stop();
}

void DashboardServer::Routes() {
  httplib::Server& s = *server_;
  s.set_payload_max_length(kMaxRequestBytes);
  s.set_keep_alive_max_count(100);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(10, 0);
  // Live event streams each hold a worker; leave room for them beside ordinary requests.
  s.new_task_queue = [] { return new httplib::ThreadPool(24); };
  s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"},
                         {"X-Frame-Options", "DENY"},
                         {"Cache-Control", "no-store"}});
  if (options_.log) {
    s.set_logger([log = options_.log](const httplib::Request& req, const httplib::Response& res) {
      log(req.method + " " + req.path + " " + std::to_string(res.status));
    });
  }

  auto authorised = [this](const httplib::Request& req) {
    const std::string cookie_name = std::string(kTokenCookie) + "_" + std::to_string(port());
    if (const auto t = BearerToken(req.get_header_value("Authorization"))) {
      return TokenMatches(*t, options_.token);
    }
    if (const auto t = CookieValue(req.get_header_value("Cookie"), cookie_name)) {
      return TokenMatches(*t, options_.token);
    }
    return false;
  };

  s.set_pre_routing_handler(
      [this, authorised](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (!HostAllowed(req.get_header_value("Host"), options_.listen)) {
          SendError(res, 403, "this server answers only under its own address");
          return R::Handled;
        }
        if (!OriginAllowed(req.get_header_value("Origin"), req.get_header_value("Host"))) {
          SendError(res, 403, "requests from other sites are refused");
          return R::Handled;
        }
        if (req.path.rfind("/api/", 0) == 0 && !authorised(req)) {
          res.set_header("WWW-Authenticate", "Bearer");
          SendError(res, 401, "the access token is missing or wrong");
          return R::Handled;
        }
        return R::Unhandled;
      });

  // The page. Opened with ?token=, it sets the token's cookie and drops the token from the
  // address bar (and from the history).
  s.Get("/", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    const std::string cookie_name = std::string(kTokenCookie) + "_" + std::to_string(port());
    if (req.has_param("token")) {
      if (!TokenMatches(req.get_param_value("token"), options_.token)) {
        res.status = 401;
        res.set_content("The access token is wrong. Open the address kvrctl serve printed.\n",
                        "text/plain; charset=utf-8");
        return;
      }
      res.set_header("Set-Cookie",
                     cookie_name + "=" + options_.token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return;
    }
    if (!authorised(req)) {
      res.status = 401;
      res.set_content(
          "Open the address kvrctl serve printed when it started (it carries the access "
          "token).\n",
          "text/plain; charset=utf-8");
      return;
    }
    const WebAsset* page = FindWebAsset("/index.html");
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_content(page->body, page->content_type);
  });
  s.Get(R"(/(app\.js|app\.css))", [](const httplib::Request& req, httplib::Response& res) {
    const WebAsset* asset = FindWebAsset(req.path);
    if (!asset) {
      res.status = 404;
      return;
    }
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_content(asset->body, asset->content_type);
  });

  s.Get("/api/devices", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, engine_.Devices());
  });

  s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    json ranges = json::array();
    if (options_.state_file) ranges = LoadRanges(*options_.state_file);
    SendJson(
        res, 200,
        {{"ranges", ranges}, {"max_targets", kMaxTargets}, {"max_image_bytes", kMaxImageSize}});
  });

  auto json_body = [](const httplib::Request& req, httplib::Response& res,
                      const std::vector<std::string>& known) -> std::optional<json> {
    if (!IsJsonRequest(req)) {
      SendError(res, 415, "send the body as application/json");
      return std::nullopt;
    }
    Refusal refusal;
    auto body = ParseObject(req.body, known, &refusal);
    if (!body) SendRefusal(res, refusal);
    return body;
  };

  // The devices named, as the page's CSV export (an empty list: the header alone).
  s.Post("/api/devices/csv",
         [this, json_body](const httplib::Request& req, httplib::Response& res) {
           const auto body = json_body(req, res, {"targets"});
           if (!body) return;
           std::vector<uint32_t> targets;
           if (!(body->contains("targets") && (*body)["targets"] == json::array())) {
             Refusal refusal;
             const auto parsed = ParseTargets(*body, &refusal);
             if (!parsed) return SendRefusal(res, refusal);
             targets = *parsed;
           }
           res.set_content(ExportCsv(engine_.Devices(), targets), "text/csv; charset=utf-8");
         });

  s.Post("/api/scan", [this, json_body](const httplib::Request& req, httplib::Response& res) {
    const auto body = json_body(req, res, {"ranges"});
    if (!body) return;
    Refusal refusal;
    const auto ranges = ParseRanges(*body, &refusal);
    if (!ranges) return SendRefusal(res, refusal);
    const auto id = engine_.StartScan(*ranges, &refusal);
    if (!id) return SendRefusal(res, refusal);
    // Single addresses are devices added by hand, not ranges to remember.
    if (options_.state_file &&
        std::any_of(ranges->begin(), ranges->end(), [](const std::string& r) {
          return r == "subnet" || r.find_first_of("/-") != std::string::npos;
        })) {
      SaveRanges(*options_.state_file, *ranges);
    }
    SendJson(res, 202, {{"job", *id}});
  });

  s.Get("/api/jobs", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, engine_.JobsJson());
  });
  s.Get(R"(/api/jobs/(\d{1,18}))", [this](const httplib::Request& req, httplib::Response& res) {
    const auto job = engine_.JobJson(std::stoull(req.matches[1].str()));
    if (!job) return SendError(res, 404, "no such job");
    SendJson(res, 200, *job);
  });

  s.Post("/api/set", [this, json_body](const httplib::Request& req, httplib::Response& res) {
    const auto body = json_body(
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
    const auto id = engine_.StartJobs("set", std::move(jobs), *parallel, &refusal);
    if (!id) return SendRefusal(res, refusal);
    SendJson(res, 202, {{"job", *id}});
  });

  for (const std::string op : {"locate", "reboot", "reset-defaults"}) {
    s.Post("/api/" + op,
           [this, json_body, op](const httplib::Request& req, httplib::Response& res) {
             const auto body = json_body(req, res, {"targets", "parallel"});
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
             const auto id = engine_.StartJobs(op, std::move(jobs), *parallel, &refusal);
             if (!id) return SendRefusal(res, refusal);
             SendJson(res, 202, {{"job", *id}});
           });
  }

  s.Post("/api/firmware", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data()) {
      return SendError(res, 415, "send the image and the targets as multipart/form-data");
    }
    for (const auto& [name, part] : req.files) {
      if (name != "image" && name != "targets" && name != "parallel") {
        return SendError(res, 400, "unknown part \"" + name.substr(0, 40) + "\"");
      }
      // Which of two was meant cannot be told: refuse rather than take one.
      if (req.files.count(name) > 1) {
        return SendError(res, 400, "the part \"" + name + "\" is given twice");
      }
    }
    if (!req.has_file("image")) return SendError(res, 400, "the part \"image\" is missing");
    if (!req.has_file("targets")) return SendError(res, 400, "the part \"targets\" is missing");
    const std::string& image = req.get_file_value("image").content;
    if (image.size() > kMaxImageSize) {
      return SendError(res, 413,
                       "the image has " + std::to_string(image.size()) + " bytes; at most " +
                           std::to_string(kMaxImageSize) + " fit the device");
    }
    if (image.empty()) return SendError(res, 400, "the image is empty");
    json body;
    body["targets"] = json::parse(req.get_file_value("targets").content, nullptr, false);
    if (body["targets"].is_discarded()) {
      return SendError(res, 400, "the part \"targets\" is not valid JSON");
    }
    if (req.has_file("parallel")) {
      body["parallel"] = json::parse(req.get_file_value("parallel").content, nullptr, false);
    }
    Refusal refusal;
    const auto targets = ParseTargets(body, &refusal);
    if (!targets) return SendRefusal(res, refusal);
    // One at a time unless asked otherwise, as kvrctl firmware does.
    const auto parallel = ParseParallel(body, 1, &refusal);
    if (!parallel) return SendRefusal(res, refusal);
    auto bytes = std::make_shared<const std::vector<uint8_t>>(image.begin(), image.end());
    std::vector<fleet::Job> jobs;
    for (uint32_t a : *targets) {
      jobs.push_back(fleet::MakeFirmwareJob(a, bytes, engine_.options().firmware));
    }
    const auto id = engine_.StartJobs("firmware", std::move(jobs), *parallel, &refusal);
    if (!id) return SendRefusal(res, refusal);
    SendJson(res, 202, {{"job", *id}});
  });

  s.Post("/api/import/preview",
         [this, json_body](const httplib::Request& req, httplib::Response& res) {
           const auto body = json_body(req, res, {"csv"});
           if (!body) return;
           if (!body->contains("csv") || !(*body)["csv"].is_string()) {
             return SendError(res, 400, "\"csv\" must be the table as text");
           }
           Refusal refusal;
           const auto rows = PlanImport((*body)["csv"].get<std::string>(), engine_, &refusal);
           if (!rows) return SendRefusal(res, refusal);
           json out = json::array();
           for (const auto& r : *rows) out.push_back(r.preview);
           SendJson(res, 200, {{"rows", out}});
         });

  s.Post("/api/import", [this, json_body](const httplib::Request& req, httplib::Response& res) {
    const auto body = json_body(req, res, {"csv", "parallel"});
    if (!body) return;
    if (!body->contains("csv") || !(*body)["csv"].is_string()) {
      return SendError(res, 400, "\"csv\" must be the table as text");
    }
    Refusal refusal;
    const auto rows = PlanImport((*body)["csv"].get<std::string>(), engine_, &refusal);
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
    const auto id = engine_.StartJobs("set", std::move(jobs), *parallel, &refusal);
    if (!id) return SendRefusal(res, refusal);
    SendJson(res, 202, {{"job", *id}});
  });

  s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    auto after = std::make_shared<uint64_t>(engine_.LastEvent());
    if (req.has_header("Last-Event-ID")) {
      const std::string last = req.get_header_value("Last-Event-ID");
      if (!last.empty() && last.size() < 19 &&
          last.find_first_not_of("0123456789") == std::string::npos) {
        *after = std::min<uint64_t>(std::stoull(last), *after);
      }
    }
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream", [this, after, first](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            *first = false;
            out = "retry: 2000\n\n";
          } else {
            const auto events = engine_.EventsAfter(*after, kEventWaitMs);
            if (stopping_ || engine_.Closed()) return false;
            if (events.empty()) out = ": idle\n\n";
            for (const auto& e : events) {
              out += "id: " + std::to_string(e.sequence) + "\nevent: " + e.name +
                     "\ndata: " + e.data + "\n\n";
              *after = e.sequence;
            }
          }
          return sink.write(out.data(), out.size());
        });
  });
}

}  // namespace kvr::dashboard
