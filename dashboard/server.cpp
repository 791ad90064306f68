/*
 * Runs the HTTP server around an Engine: the constructor sets the limits and registers handlers,
 * Bind takes the port, Run serves and Stop ends it. Bind must succeed before Run, which blocks its
 * thread, so Stop comes from another one. A request first passes the Host, Origin and token
 * checks, then reaches its route; an error left without a body gets a JSON one. Handlers refer to
 * the server's own members, which must therefore outlive them.
 */
#include "dashboard/server.h"

#include <httplib.h>

#include <memory>

#include "dashboard/http_connections.h"
#include "dashboard/routes.h"
#include "protocol/text.h"

namespace kvr::dashboard {

DashboardServer::DashboardServer(Engine& engine, ServerOptions options)
    : engine_(engine), options_(std::move(options)) {
  ConnectionLimits limits;
  // 16 + 16 = 32 workers: with 16 event streams open, 16 workers are still free for requests.
  limits.workers = kMaxEventStreams + kRequestWorkers;
  server_ = std::make_unique<GuardedHttpServer>(limits);
  Routes();
}

// Defined here because server.h only declares GuardedHttpServer, and unique_ptr needs the whole
// type to delete it.
DashboardServer::~DashboardServer() = default;

bool DashboardServer::Bind(std::string* error) {
  if (options_.tls &&
      !server_->UseTls(options_.tls->cert.string(), options_.tls->key.string(), error)) {
    return false;
  }
  const std::string host = Ipv4Text(options_.listen.address);
  if (options_.listen.port == 0) {
    const int port = server_->bind_to_any_port(host);
    if (port <= 0) {
      if (error) *error = "cannot listen on " + host;
      return false;
    }
    // The port the system picked replaces the 0, since port() reports it and HostAllowed compares
    // each Host header with it; with 0 left there, every request would be refused.
    options_.listen.port = static_cast<uint16_t>(port);
    return true;
  }
  if (!server_->bind_to_port(host, options_.listen.port)) {
    if (error) {
      *error = "cannot listen on " + options_.listen.Text() +
               ": another program (another kvrctl serve?) has the port, or the address is not "
               "this computer's; choose another with --listen";
    }
    return false;
  }
  return true;
}

void DashboardServer::Run() {
  server_->listen_after_bind();
}

void DashboardServer::Stop() {
  // Set before the server is stopped, so that handlers watching the flag through RouteContext can
  // see it and finish.
  stopping_ = true;
  server_->StopAll();
}

void DashboardServer::Routes() {
  httplib::Server& s = *server_;
  // 2097152 + 262144 = 2359296 bytes; a larger body ends in the 413 below.
  s.set_payload_max_length(kMaxRequestBytes);
  s.set_keep_alive_max_count(100);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(10, 0);
  // One listener per port: the library's default would let a second server share it
  // (SO_REUSEPORT) and take half of the connections.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    // On Windows SO_REUSEADDR would let another socket bind the same port; this option forbids
    // that.
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
    // Rebinding past connections in TIME_WAIT only; a listening socket still holds the port.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  // Every refusal the library makes itself (a body too large, no such path) says why in JSON.
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        // On a connection kept alive, the unread bytes would be taken for the next request.
        if (res.status == 413) GuardedHttpServer::CloseAfterThisRequest();  // its body was not read
        // The library calls this for the routes' own errors too; their message is already in the
        // body and must stay.
        if (!res.body.empty()) return R::Unhandled;
        switch (res.status) {
          case 413:
            SendError(res, 413,
                      "the request has more than " + std::to_string(kMaxRequestBytes) + " bytes");
            break;
          case 404:
            SendError(res, 404, "no such path");
            break;
          case 405:
            SendError(res, 405, "this path does not take that method");
            break;
          default:
            SendError(res, res.status,
                      "the request was refused (HTTP " + std::to_string(res.status) + ")");
        }
        return R::Handled;
      }));
  s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"},
                         {"X-Frame-Options", "DENY"},
                         {"Cache-Control", "no-store"}});
  if (options_.log) {
    s.set_logger([log = options_.log](const httplib::Request& req, const httplib::Response& res) {
      log(req.method + " " + req.path + " " + std::to_string(res.status));
    });
  }

  // The token travels only as "Authorization: Bearer": a cookie would go to every other service
  // on this host, whatever its port.
  auto authorised = [this](const httplib::Request& req) {
    const auto t = BearerToken(req.get_header_value("Authorization"));
    // A missing header gives no token, and the comparison is then skipped.
    return t && TokenMatches(*t, options_.token);
  };

  s.set_pre_routing_handler(
      [this, authorised](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        // The order matters: the Origin is compared with the Host header, which proves nothing
        // until it is known to name this server.
        if (!HostAllowed(req.get_header_value("Host"), options_.listen)) {
          SendError(res, 403, "this server answers only under its own address");
          return R::Handled;
        }
        if (!OriginAllowed(req.get_header_value("Origin"), req.get_header_value("Host"),
                           options_.tls.has_value())) {
          SendError(res, 403, "requests from other sites are refused");
          return R::Handled;
        }
        // The metrics are the device table too: Prometheus sends the token as a Bearer header.
        const bool guarded = req.path.rfind("/api/", 0) == 0 || req.path == "/metrics";
        // Other paths, such as the page itself, are served without a token. A new route that gives
        // out device data must lie under /api/ or be added to this condition.
        if (guarded && !authorised(req)) {
          res.set_header("WWW-Authenticate", "Bearer");
          SendError(res, 401, "the access token is missing or wrong");
          return R::Handled;
        }
        return R::Unhandled;
      });

  // ctx ends with this function while the handlers live on: they must capture the objects it
  // refers to, as the site routes do, and not ctx itself.
  const RouteContext ctx{engine_, options_, stopping_, streams_};
  AddPageRoutes(s);
  AddDeviceRoutes(s, ctx);
  AddScanRoutes(s, ctx);
  AddJobRoutes(s, ctx);
  AddSettingsRoutes(s, ctx);
  AddRestoreRoutes(s, ctx);
  AddFirmwareRoutes(s, ctx);
  AddSiteRoutes(s, ctx);
  AddSiteTransferRoutes(s, ctx);
  AddMetricsRoutes(s, ctx);
}

}  // namespace kvr::dashboard
