#pragma once
// kvrctl serve: the fleet dashboard, a local web page and JSON API over the fleet engine.

#include <string>

#include "protocol/operations.h"

namespace CLI {
class App;
}

namespace kvr::kvrctl {

struct ServeArgs {
  std::string listen = "127.0.0.1:8420";
  bool open = false;
  bool allow_remote = false;
  bool tls = false;      // TLS on loopback too (beyond it, always)
  std::string tls_cert;  // PEM files; none: a certificate the server makes and keeps
  std::string tls_key;
  bool quiet = false;
  int timeout_ms = 600;
  int retries = 1;
  int concurrency = 256;
  std::string interface_name;
  OperationPauses pauses = kOperationPauses;  // kvrctl's, for the jobs' file writes and firmware
};

CLI::App* AddServeCommand(CLI::App& app, ServeArgs& args);
// Serves until SIGINT or SIGTERM; the exit status.
int RunServe(const ServeArgs& args);

}  // namespace kvr::kvrctl
