#pragma once
// The dashboard's HTTP side: the page and the JSON API over an Engine, with its access rules (a
// token on every API request, the Host and Origin checks, size limits).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dashboard/engine.h"
#include "dashboard/security.h"
#include "dashboard/tls_identity.h"

namespace kvr::dashboard {

class GuardedHttpServer;

// A multipart request carries the image and a little more.
inline constexpr size_t kMaxRequestBytes = 2097152 + 256 * 1024;
// Each open event stream holds a worker; the workers beyond these answer requests.
inline constexpr size_t kMaxEventStreams = 16;
inline constexpr size_t kRequestWorkers = 16;

struct ServerOptions {
  ListenAddress listen;  // port 0: any free port (tests)
  std::string token;
  std::optional<std::filesystem::path> state_file;  // where the ranges scanned last are kept
  std::optional<TlsFiles> tls;                      // set: TLS only, with this certificate
  // The user's site store (sites.db), for a site's export and import; none: those routes answer
  // 503.
  std::optional<std::filesystem::path> site_store;
  // One line per request ("POST /api/set 200"); never a query, a body or a header.
  std::function<void(const std::string&)> log;
};

class DashboardServer {
 public:
  DashboardServer(Engine& engine, ServerOptions options);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // False when the address cannot be had, for instance a port another program listens on.
  bool Bind(std::string* error);
  uint16_t port() const { return options_.listen.port; }
  // Serves until Stop (from another thread).
  void Run();
  void Stop();

 private:
  void Routes();

  Engine& engine_;
  ServerOptions options_;
  std::unique_ptr<GuardedHttpServer> server_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> streams_{0};
};

// The page's files, built into the program.
struct WebAsset {
  const char* path;
  const char* content_type;
  const char* body;
};
const WebAsset* FindWebAsset(const std::string& path);

}  // namespace kvr::dashboard
