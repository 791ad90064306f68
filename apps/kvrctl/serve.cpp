// kvrctl serve (POSIX): wires the dashboard to the platform's back ends, prints the address with
// its token, and serves until Ctrl-C.

#include "apps/kvrctl/serve.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "dashboard/engine.h"
#include "dashboard/security.h"
#include "dashboard/server.h"
#include "dashboard/state_file.h"
#include "dashboard/tls_identity.h"
#include "fleet/output.h"
#include "fleet/target_range.h"
#include "protocol/text.h"
#include "runtime/host_facts.h"
#include "runtime/platform.h"

extern char** environ;

namespace kvr::kvrctl {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The adapter named by --interface, or the first that is up with an IPv4 address and no loopback.
std::optional<std::pair<uint32_t, int>> Subnet(const std::string& name, std::string* error) {
  const auto adapters = MakeAdapterSource()->Enumerate(error);
  if (!adapters) return std::nullopt;
  for (const auto& a : *adapters) {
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

// A page that moves the browser on to `url`, in a directory only this user can enter, so that
// the token never stands on a command line (xdg-open's, the browser's) where every local user
// can read it. Removed when the server ends. Empty when it could not be written.
class LaunchPage {
 public:
  explicit LaunchPage(const std::string& url) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    std::string dir = base + "/kvrctl-serve-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return;  // made 0700
    dir_ = dir;
    const std::string path = dir_ + "/dashboard.html";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string page =
        "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" "
        "content=\"no-referrer\">"
        "\n<meta http-equiv=\"refresh\" content=\"0;url=" +
        url +
        "\">\n<title>Fleet dashboard</title>"
        "\n<p><a href=\"" +
        url + "\">Open the fleet dashboard</a></p>\n";
    const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ::close(fd);
    if (written) path_ = path;
  }
  ~LaunchPage() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// The user's browser, without a shell: xdg-open gets the launch page's path as one argument.
void OpenInBrowser(const std::string& page_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = page_path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) != 0) {
    std::cerr << "kvrctl: cannot start xdg-open; open the address above in a browser\n";
  } else {
    // Reaped on its own thread: the opener may stay until the browser ends.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawn_file_actions_destroy(&actions);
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

  // Ctrl-C and SIGTERM are taken by one thread, which stops the server; every other thread
  // (created below) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  dashboard::DashboardPorts ports;
  ports.exchanger = [] { return MakeAsyncExchanger(); };
  ports.clock = [] { return MakePauseClock(); };
  ports.sweep = [] { return MakeNeighbourSweep(); };
  const std::string interface_name = a.interface_name;
  ports.subnet = [interface_name](std::string* why) { return Subnet(interface_name, why); };
  dashboard::EngineOptions engine_options;
  engine_options.scan.timeout_ms = a.timeout_ms;
  engine_options.scan.retries = a.retries;
  engine_options.scan.concurrency = a.concurrency;
  engine_options.pauses = a.pauses;
  dashboard::Engine engine(ports, engine_options);

  dashboard::ServerOptions options;
  options.listen = *listen;
  options.token = dashboard::NewToken();
  options.state_file = dashboard::StateFilePath();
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
  std::unique_ptr<LaunchPage> launch;
  if (a.open && dashboard::IsOpenableUrl(url)) {
    launch = std::make_unique<LaunchPage>(url);
    if (launch->path().empty()) {
      std::cerr << "kvrctl: cannot write the page that opens the dashboard; open the address "
                   "above in a browser\n";
    } else {
      OpenInBrowser(launch->path());
    }
  }

  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (signal_number == SIGINT || engine.Running() > 0) {
      std::cerr << "kvrctl: stopping; waiting for " << engine.Running() << " running job(s)\n";
    }
    engine.Shutdown();
    server.Stop();
  });
  server.Run();
  // Run ends on its own only when serving failed; wake the stopper thread then.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return kExitOk;
}

}  // namespace kvr::kvrctl
