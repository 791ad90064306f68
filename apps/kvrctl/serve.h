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
  std::string site;  // the site to work in at start (else the one chosen last)
  int presence_interval_s = 60;  // the presence check's rounds (ARP and ICMP only); 0: none
  OperationPauses pauses = kOperationPauses;  // kvrctl's, for the jobs' file writes and firmware
};

CLI::App* AddServeCommand(CLI::App& app, ServeArgs& args);
// Serves until Ctrl-C (or SIGTERM, or the console closing on Windows); the exit status.
int RunServe(const ServeArgs& args);

// The platform's part of serve (serve_posix.cpp, serve_win.cpp).

// Hands the launch page at `path` (a file, runtime/launch_page.h) to the user's browser, without a
// shell; false when the browser could not be started.
bool OpenLaunchPage(const std::string& path);

// The requests to stop the server. Made before any other thread: from then on Ctrl-C no longer
// ends the program but wakes Wait.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
  // Blocks until a stop is asked for; true when the user asked (Ctrl-C), false for a request from
  // the system or from Wake.
  bool Wait();
  // Blocks until the user asks a second time (Ctrl-C again); Wake and the system's requests do not
  // count.
  void WaitForSecondRequest();
  // Ends a Wait that is under way or still to come.
  void Wake();
  // The server has stopped and saved what it keeps (the console may close now).
  void Stopped();
};

}  // namespace kvr::kvrctl
