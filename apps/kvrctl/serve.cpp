// kvrctl serve: wires the dashboard to the platform's back ends, prints the address with its
// token, and serves until Ctrl-C. Stopping and starting the browser are the platform's part
// (serve_posix.cpp, serve_win.cpp).

#include "apps/kvrctl/serve.h"
#include "apps/kvrctl/terminal.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dashboard/engine.h"
#include "dashboard/security.h"
#include "dashboard/server.h"
#include "dashboard/state_file.h"
#include "dashboard/tls_identity.h"
#include "fleet/output.h"
#include "fleet/target_range.h"
#include "inventory/site_store.h"
#include "inventory/store_file.h"
#include "protocol/text.h"
#include "runtime/host_facts.h"
#include "runtime/platform.h"
#include "runtime/process_memory.h"

namespace kvr::kvrctl {

namespace {

// This namespace is kvr::kvrctl, not the kvrctl of the other commands, so the statuses are defined
// again here; the values are those the program's help lists.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Opens the dashboard in the user's browser through a launch page, so that the token never stands
// on a command line (the opener's, the browser's), where every local user can read it; says so on
// standard error when it cannot. Only an address of ours is opened.
void OpenInBrowser(const std::string& url) {
  if (!dashboard::IsOpenableUrl(url)) return;
  static std::unique_ptr<LaunchPage> launch;  // kept until the program ends
  launch = MakeLaunchPage(url);
  if (launch == nullptr) {
    std::cerr << "kvrctl: cannot write the page that opens the dashboard; open the address "
                 "above in a browser\n";
    return;
  }
  if (!OpenLaunchPage(launch->Path())) {
    std::cerr << "kvrctl: cannot start a browser; open the address above in one\n";
  }
}

// The adapter named by --interface, or the first that is up with an IPv4 address and no loopback.
std::optional<std::pair<uint32_t, int>> Subnet(const std::string& name, std::string* error) {
  const auto adapters = MakeAdapterSource()->Enumerate(error);
  if (!adapters) return std::nullopt;
  for (const auto& a : *adapters) {
    // A given name is the only test, so a named adapter may be loopback or down. Without a name,
    // adapters that have no address, are loopback or are not up are passed over.
    if (!name.empty() ? a.name != name
                      : (a.address.empty() || a.if_type == kIfTypeLoopback ||
                         a.oper_status != kOperStatusUp)) {
      continue;
    }
    const auto address = ParseIpv4(a.address);
    if (!address) break;
    return std::make_pair(*address, a.prefix_length);
  }
  if (error) *error = name.empty() ? "no adapter is up with an IPv4 address" : "no such adapter";
  return std::nullopt;
}

}  // namespace

CLI::App* AddServeCommand(CLI::App& app, ServeArgs& a) {
  auto* cmd = app.add_subcommand("serve", "the fleet dashboard: a local web page and JSON API");
  cmd->add_option("--listen", a.listen, "ADDR:PORT to listen on (port 0: any free port)")
      ->capture_default_str();
  cmd->add_flag("--open", a.open, "open the page in the default browser");
  cmd->add_flag("--allow-remote", a.allow_remote,
                "allow a --listen address beyond loopback (served over TLS only)");
  cmd->add_flag("--tls", a.tls, "serve over TLS on loopback too (beyond loopback it always is)");
  cmd->add_option("--tls-cert", a.tls_cert,
                  "TLS certificate (PEM); without it, one the server makes and keeps")
      ->check(CLI::ExistingFile);
  cmd->add_option("--tls-key", a.tls_key, "the private key of --tls-cert (PEM)")
      ->check(CLI::ExistingFile);
  cmd->add_flag("-q,--quiet", a.quiet, "no request log on standard error");
  cmd->add_option("--timeout-ms", a.timeout_ms,
                  "scans: how long each address is listened to in each stage")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  cmd->add_option("--retries", a.retries, "scans: further passes for silent addresses")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  cmd->add_option("--concurrency", a.concurrency, "scans: identity probes in flight at once")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  cmd->add_option("--interface", a.interface_name, "the adapter whose subnet \"subnet\" scans");
  cmd->add_option("--site", a.site,
                  "the site to work in (kvrctl site list); without it, the one chosen last");
  cmd->add_option("--presence-interval", a.presence_interval_s,
                  "seconds between presence checks of the known devices (ARP and ICMP only); 0: "
                  "off")
      ->check(CLI::Range(0, 86400))
      ->capture_default_str();
  return cmd;
}

int RunServe(const ServeArgs& a) {
  std::string error;
  const auto listen = dashboard::ParseListen(a.listen, &error);
  if (!listen) {
    std::cerr << "kvrctl: " << fleet::TerminalSafe(error) << "\n";
    return kExitUsage;
  }
  if (!listen->loopback() && !a.allow_remote) {
    std::cerr << "kvrctl: --listen " << listen->Text()
              << " reaches beyond this computer: anyone on the network with the token could "
                 "change devices; add --allow-remote to mean it\n";
    return kExitUsage;
  }
  if (!listen->loopback() && !dashboard::TlsAvailable()) {
    std::cerr << "kvrctl: --listen " << listen->Text()
              << " reaches beyond this computer, but this build of kvrctl serve has no TLS: the "
                 "token and the keys in requests would cross the network in clear. It listens on "
                 "loopback only (127.0.0.0/8)\n";
    return kExitUsage;
  }
  if (a.tls_cert.empty() != a.tls_key.empty()) {
    std::cerr << "kvrctl: give --tls-cert and --tls-key together\n";
    return kExitUsage;
  }
  // Requests carry Wi-Fi and web keys and the token: beyond this computer, never in clear.
  std::optional<dashboard::TlsFiles> tls;
  if (!a.tls_cert.empty()) {
    tls = dashboard::TlsFiles{a.tls_cert, a.tls_key};
  } else if (a.tls || !listen->loopback()) {
    const auto state = dashboard::StateFilePath();
    if (!state) {
      std::cerr << "kvrctl: no configuration directory to keep a TLS certificate in; give "
                   "--tls-cert and --tls-key\n";
      return kExitFailed;
    }
    tls = dashboard::SelfSignedFiles(
        state->parent_path(), Ipv4Text(listen->address ? listen->address : 0x7F000001), &error);
    if (!tls) {
      std::cerr << "kvrctl: " << fleet::TerminalSafe(error) << "\n";
      return kExitFailed;
    }
  }

  std::unique_ptr<SharedDeviceLocks> shared_locks;
  try {
    shared_locks = MakeSharedDeviceLocks();
  } catch (const std::runtime_error& e) {
    std::cerr << "kvrctl: " << fleet::TerminalSafe(e.what()) << "\n";
    return kExitFailed;
  }

  // Taken before any thread is made: from here on Ctrl-C only wakes the stopper below.
  StopRequests stop_requests;

  dashboard::DashboardPorts ports;
  ports.exchanger = [] { return MakeAsyncExchanger(); };
  ports.clock = [] { return MakePauseClock(); };
  ports.sweep = [] { return MakeNeighbourSweep(); };
  ports.echo = [] { return MakeIcmpEcho(); };
  const std::string interface_name = a.interface_name;
  ports.subnet = [interface_name](std::string* why) { return Subnet(interface_name, why); };
  ports.shared_locks = shared_locks.get();
  // A job's images and plans (megabytes each) go back to the system when it ends, whichever of
  // the server's threads held them.
  ReturnLargeBuffersAtOnce();
  ports.release_memory = [] { ReturnFreeMemory(); };
  dashboard::EngineOptions engine_options;
  engine_options.scan.timeout_ms = a.timeout_ms;
  engine_options.scan.retries = a.retries;
  engine_options.scan.concurrency = a.concurrency;
  engine_options.pauses = a.pauses;
  engine_options.presence_interval_ms = static_cast<int64_t>(a.presence_interval_s) * 1000;
  // The site store: the jobs, the sites and their devices kept between runs. Without one the
  // dashboard still serves, and keeps nothing.
  if (const auto store_path = inventory::DefaultStorePath()) {
    ports.store = [path = *store_path] { return std::make_unique<inventory::SiteStore>(path); };
  }
  std::unique_ptr<dashboard::Engine> engine_holder;
  try {
    engine_holder = std::make_unique<dashboard::Engine>(ports, engine_options);
  } catch (const inventory::StoreError& e) {
    if (!a.site.empty()) {
      std::cerr << "kvrctl: the site store: " << fleet::TerminalSafe(e.what()) << "\n";
      return kExitFailed;
    }
    std::cerr << "kvrctl: warning: the site store cannot be opened ("
              << fleet::TerminalSafe(e.what()) << "); nothing is kept after this run\n";
    ports.store = nullptr;
    engine_holder = std::make_unique<dashboard::Engine>(ports, engine_options);
  }
  dashboard::Engine& engine = *engine_holder;
  const auto state_file = dashboard::StateFilePath();
  {
    // --site, else the site chosen last; a site since removed is left unchosen.
    const std::optional<std::string> site = !a.site.empty() ? std::optional<std::string>(a.site)
                                            : state_file    ? dashboard::LoadSite(*state_file)
                                                            : std::nullopt;
    dashboard::Refusal refusal;
    if (site && engine.HasStore() && !engine.ChooseSite(site, &refusal)) {
      if (!a.site.empty()) {
        std::cerr << "kvrctl: --site: " << refusal.message << " (kvrctl site list)\n";
        return kExitUsage;
      }
      std::cerr << "kvrctl: the site chosen last: " << refusal.message << "; no site chosen\n";
    } else if (!a.site.empty() && !engine.HasStore()) {
      std::cerr << "kvrctl: --site: the site store has no place: neither XDG_CONFIG_HOME nor "
                   "HOME is set\n";
      return kExitFailed;
    }
    if (!a.site.empty() && state_file) dashboard::SaveSite(*state_file, site);
  }

  dashboard::ServerOptions options;
  options.listen = *listen;
  options.token = dashboard::NewToken();
  options.state_file = state_file;
  options.site_store = inventory::DefaultStorePath();
  options.tls = tls;
  auto log_mutex = std::make_shared<std::mutex>();
  if (!a.quiet) {
    options.log = [log_mutex](const std::string& line) {
      std::lock_guard lock(*log_mutex);
      std::cerr << fleet::TerminalSafe(line) << "\n";
    };
  }
  dashboard::DashboardServer server(engine, options);
  if (!server.Bind(&error)) {
    std::cerr << "kvrctl: " << error << "\n";
    return kExitUsage;
  }
  dashboard::ListenAddress shown = *listen;
  shown.port = server.port();
  if (shown.address == 0) shown.address = 0x7F000001;  // every address: loopback is one of them
  // The token in the fragment: a browser never sends that part of an address anywhere.
  const std::string url =
      std::string(tls ? "https://" : "http://") + shown.Text() + "/#token=" + options.token;
  std::cout << url << std::endl;
  if (tls) {
    // What a browser or script checks the certificate by, before trusting it with the token.
    std::cout << "TLS certificate SHA-256 fingerprint: "
              << dashboard::CertificateFingerprint(tls->cert) << std::endl;
  }
  if (a.open) OpenInBrowser(url);

  std::thread stopper([&] {
    const bool by_user = stop_requests.Wait();
    if (by_user || engine.Running() > 0) {
      std::cerr << "kvrctl: stopping; waiting for " << engine.Running()
                << " running job(s) (Ctrl-C again to stop at once)\n";
    }
    // A second signal while the jobs end stops at once, as the batch commands do.
    std::thread([&stop_requests] {
      stop_requests.WaitForSecondRequest();
      std::cerr << "kvrctl: stopped at once; jobs under way were cut off\n";
      std::_Exit(::kvrctl::kExitInterrupted);
    }).detach();
    engine.Shutdown();
    server.Stop();
  });
  server.Run();
  // Run ends on its own only when serving failed; wake the stopper thread then.
  stop_requests.Wake();
  stopper.join();
  stop_requests.Stopped();
  return kExitOk;
}

}  // namespace kvr::kvrctl
