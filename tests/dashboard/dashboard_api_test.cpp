// The dashboard's API over HTTP on loopback, against simulated devices on 127.0.17.x: its access
// rules, refusals that send nothing, and scans, settings and firmware landing in the devices.
//
// The server runs in this process, or, when KVRCTL names a program (run through KVRCTL_EMULATOR
// when that is set: kvrctl.exe under wine), as `kvrctl serve`, found by the address it prints and
// stopped with Ctrl-C. Its state file is then where that program keeps it: KVRCTL_STATE_FILE, else
// under the XDG_CONFIG_HOME the test gives it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/engine.h"
#include "dashboard/metrics.h"
#include "dashboard/server.h"
#include "dashboard/state_file.h"
#include "inventory/site_store.h"
#include "inventory/store_file.h"
#include "protocol/text.h"
#include "runtime/platform.h"
#include "tests/kvrctl/link_reply_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvr::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sim() seeds both keys into each simulator it starts. A test can then search a whole answer for
// these exact texts, and a hit means that a key came out with the data.
constexpr const char* kApSecret = "apsecret1";
constexpr const char* kStaSecret = "stasecret9";
// Jobs run at a tenth of the device pauses, as the setup page's suites do; a fixture that needs
// the device's timings asks for them.
constexpr OperationPauses kScaledPauses{
    .file_write_ms = kOperationPauses.file_write_ms / 10,
    .between_files_ms = kOperationPauses.between_files_ms / 10,
    .known_model_image_ms = kOperationPauses.known_model_image_ms / 10,
    .other_model_image_ms = kOperationPauses.other_model_image_ms / 10,
    .before_verify_ms = kOperationPauses.before_verify_ms / 10,
};
// The token given to the server in this process. StartServe replaces token_ with the one the
// program prints and expects the same length of 64 characters.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A variable that is set but empty counts as not set, so an empty KVRCTL still means the server in
// this process and an empty KVRCTL_EMULATOR adds no empty program name to the arguments.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Splits at the line feed alone. A final line feed adds no empty entry, a last line without one is
// kept, and a carriage return stays at the end of its line; the callers that read a Windows
// program's output or a CSV have to allow for that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A raw TCP connection to the server, for clients that misbehave.
class RawConnection {
 public:
  // Failure is kept in connected_ instead of being reported here. The test of fd_ stands first, so
  // connect is not tried on a socket that could not be made.
  explicit RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it twice, perhaps after the number
  // had gone to another connection. Tests that need many of these keep them behind unique_ptr for
  // that reason.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return connected_; }
  bool Send(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; without it
    // SIGPIPE would end the whole test program. True means the kernel took the complete text in
    // one call, so a partial send counts as a failure.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Whatever arrives within `ms`, or up to `until`; `ended` says whether the server closed the
  // connection.
  std::string Read(int ms, bool* ended = nullptr, const std::string& until = "") {
    std::string out;
    // The deadline is fixed once and each wait gets what is left of it. A server that keeps
    // sending small pieces therefore cannot stretch the call beyond `ms`.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd_, POLLIN, 0};
      // The time left is tested before poll sees it, because poll takes a negative time-out as a
      // wait without end. A time-out and a poll error both leave the loop and report the
      // connection as still open.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // ended. What arrived before is still returned, so a caller can read a last answer and learn
      // of the close in one call.
      if (n <= 0) {
        if (ended) *ended = true;
        return out;
      }
      out.append(buffer, static_cast<size_t>(n));
      // The search covers everything gathered so far, so a marker split over two reads is still
      // found. The text returned may run on past the marker.
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    if (ended) *ended = false;
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One server and any number of simulated devices for each test. SetUp chooses between a server in
// this process (engine_, server_, thread_) and a child program (serve_); the tests then speak HTTP
// through Raw(), Api(), Start() and WaitJob() without caring which it is. Subclasses change the
// set-up through the virtual hooks, which SetUp calls, and not a constructor, so that the
// subclass's versions are reached.
class DashboardApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "KVR_SIM is not set";
    // mkdtemp writes the unique name over the six X characters in place, which is why the path has
    // to be a string of our own that can be written. dir_ is set after that has worked; until then
    // it is empty and TearDown removes nothing.
    std::string dir = (std::filesystem::temp_directory_path() / "kvr-dash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;

    if (Env("KVRCTL") != nullptr) {
      // Checked before the program is started: fakes and changed options are objects of this
      // process and have no way into a child program.
      if (InProcessOnly()) GTEST_SKIP() << "needs the server in this process";
      // A failed ASSERT inside StartServe leaves that function alone, not this one. Returning
      // right after it keeps the code below from building a second server, and GoogleTest does not
      // run the test body after a fatal failure in SetUp.
      StartServe();
      return;
    }
    dashboard::DashboardPorts ports;
    ports.exchanger = [] { return MakeAsyncExchanger(); };
    ports.clock = [] { return MakePauseClock(); };
    // The hook runs after the two defaults, so a subclass can replace them as well as add a sweep
    // or a subnet. The engine is built from the result; later changes to `ports` are not meant to
    // reach it.
    AdjustPorts(ports);
    dashboard::EngineOptions options;
    // The same 500 ms that StartServe passes as --timeout-ms, so silent devices take equally long
    // in both ways of running.
    options.scan.timeout_ms = 500;
    options.firmware.relink_delay_ms = 200;
    options.firmware.relink_window_ms = 10000;
    options.pauses = Pauses();
    AdjustOptions(options);
    engine_ = std::make_unique<dashboard::Engine>(ports, options);

    dashboard::ServerOptions server_options;
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide. The real number is read from the server once Bind has worked.
    server_options.listen = *dashboard::ParseListen("127.0.0.1:0", nullptr);
    server_options.token = token_;
    state_file_ = std::filesystem::path(dir_) / "config" / "dashboard.json";
    server_options.state_file = state_file_;
    server_options.site_store = std::filesystem::path(dir_) / "config" / "kvr" / "sites.db";
    server_options.log = [this](const std::string& line) {
      // Lines may be logged from the server's threads while a test reads the log, so Log() takes
      // the same mutex.
      std::lock_guard lock(log_mutex_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<dashboard::DashboardServer>(*engine_, server_options);
    std::string error;
    // Binding happens on the test's thread, before the serving thread exists. A failure therefore
    // ends SetUp with its reason, and port_ is known before any client is made.
    ASSERT_TRUE(server_->Bind(&error)) << error;
    port_ = server_->port();
    thread_ = std::thread([this] { server_->Run(); });
    // Up when it answers.
    for (int i = 0; i < 200 && !Raw().Get("/"); ++i) std::this_thread::sleep_for(10ms);
  }

  // `kvrctl serve` on any free loopback port; its address line gives the port and the token.
  void StartServe() {
    // When an emulator is named it comes first: it is then the program that is run, and kvrctl
    // with its arguments becomes the emulator's own argument list.
    std::vector<std::string> args;
    if (const char* emulator = Env("KVRCTL_EMULATOR")) args.emplace_back(emulator);
    args.insert(args.end(),
                {Env("KVRCTL"), "serve", "--listen", "127.0.0.1:0", "--timeout-ms", "500"});
    const std::string config = dir_ + "/config";
    state_file_ = Env("KVRCTL_STATE_FILE") != nullptr
                      ? std::filesystem::path(Env("KVRCTL_STATE_FILE"))
                      : std::filesystem::path(config) / "kvr-ip-scanner" / "dashboard.json";
    // Ranges an earlier run remembered are no part of this one.
    std::error_code ec;
    // The error code overload is used because a missing file is the normal case here and must not
    // throw.
    std::filesystem::remove(state_file_, ec);
    // ...nor the jobs and sites an earlier case left in a store kept outside the case's folder
    // (kvrctl.exe's, in the wine prefix).
    if (const char* store = Env("KVRCTL_SITE_STORE")) {
      // The suffixes -wal and -shm are the ones SQLite gives the write-ahead log and shared-memory
      // files beside a database. They go together with the database, so that nothing of an earlier
      // case is left to be read with a new one.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(std::string(store) + suffix, ec);
      }
    }
    // Output and errors are kept apart because they are read for different things: the address
    // line is looked for in Output(), while Log() and the failure messages use Errors().
    serve_ = std::make_unique<ChildProcess>(
        ChildOptions{.args = args, .env = {"XDG_CONFIG_HOME=" + config}, .merge_output = false});
    ASSERT_TRUE(serve_->Started()) << serve_->Problem();
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    std::string url;
    // The wait ends on the address line or on the program's exit. A program that dies at start is
    // thus reported at once by the check below, with what it printed, and not after the full 60
    // seconds.
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const std::string& line : Lines(serve_->Output())) {
            if (line.rfind(kPrefix, 0) == 0) url = line;
          }
          return !url.empty() || !serve_->Running();
        },
        60000))
        << serve_->Errors();
    ASSERT_FALSE(url.empty()) << serve_->Output() << serve_->Errors();
    // A Windows program ends its lines with CR LF and Lines() leaves the CR on. It has to go, or
    // it would become the last character of the token.
    if (!url.empty() && url.back() == '\r') url.pop_back();
    // stoi stops at the first character that is no digit, so what follows the prefix, such as
    // 4711/#token=..., gives 4711.
    port_ = static_cast<uint16_t>(std::stoi(url.substr(kPrefix.size())));
    const size_t at = url.find("/#token=");
    ASSERT_NE(at, std::string::npos) << url;
    // Eight is the length of "/#token=", so the token is everything behind it to the end of the
    // line.
    token_ = url.substr(at + 8);
    ASSERT_EQ(token_.size(), 64u) << url;
  }

  // Ctrl-C, as a user at the console stops it: the exit status.
  int InterruptServe() {
    ::kill(serve_->Pid(), SIGINT);
    // A server that ignores the interrupt for 20 seconds is killed and reported as -1, which a
    // test expecting status 0 sees as a failure instead of hanging.
    if (!serve_->Wait(20000)) {
      serve_->Kill();
      return -1;
    }
    return serve_->ExitStatus();
  }

  // Tells the two ways of running apart. It is true from the moment StartServe has created the
  // child process, so it can be asked in a test body but says nothing useful before that.
  bool External() const { return serve_ != nullptr; }
  // GoogleTest runs this after a skipped or failed SetUp too, so each part is tested for existence
  // first. The serving thread is joined after Stop has been asked for, because destroying a thread
  // that can still be joined ends the program. The folder goes last, when the server and the
  // simulators that may use it are gone.
  void TearDown() override {
    if (serve_) serve_->Stop(10000, SIGINT);
    if (engine_) engine_->Shutdown();
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    sims_.clear();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts a device that lives until TearDown. The list holds pointers, so the reference returned
  // stays good when later calls make the list grow; tests rely on that when they keep two devices
  // at once. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  SimProcess& Sim(const std::string& address, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--ap-key", kApSecret, "--sta-key", kStaSecret});
    sims_.push_back(std::make_unique<SimProcess>(address, args));
    EXPECT_TRUE(sims_.back()->Started()) << sims_.back()->Output();
    return *sims_.back();
  }

  // A client without credentials, made afresh for each call, so no header or connection of one
  // request carries over into the next. Api() is the same client with the token added.
  httplib::Client Raw() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Client Api() {
    httplib::Client c = Raw();
    c.set_bearer_token_auth(token_);
    return c;
  }

  // A POST that starts a job: its id.
  uint64_t Start(const std::string& path, const json& body) {
    // The answer wanted is 202: the server accepts the job and replies while it still runs, so the
    // result has to be fetched with WaitJob. A missing or refused answer is recorded as a failure
    // and gives job 0.
    auto res = Api().Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return 0;
    EXPECT_EQ(res->status, 202) << res->body;
    // With exceptions switched off a broken body becomes a discarded value, which is no object.
    // The test then fails on its checks and is not ended by a parse exception.
    const json j = json::parse(res->body, nullptr, false);
    return j.is_object() && j.contains("job") ? j["job"].get<uint64_t>() : 0;
  }

  // Polls until the job has left the state "running" and returns it whole. Whether it ended as
  // "done" or "failed" is for the caller to check, since several tests expect a failure. On
  // time-out the failure is recorded and the last state seen is returned, or null if the server
  // gave none.
  json WaitJob(uint64_t id, int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    json j;
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = Api().Get(("/api/jobs/" + std::to_string(id)).c_str());
      // An unanswered or refused poll is not an error by itself; it is tried again until the
      // deadline.
      if (res && res->status == 200) {
        j = json::parse(res->body);
        if (j["state"] != "running") return j;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << id << " still running: " << j.dump();
    return j;
  }

  // Lets a fixture put fakes in place of the platform's back ends.
  virtual void AdjustPorts(dashboard::DashboardPorts&) {}
  // Jobs' pauses in this process (kvrctl serve keeps the device's own).
  virtual OperationPauses Pauses() const { return kScaledPauses; }
  // A fixture with fakes needs the server in this process.
  virtual bool InProcessOnly() const { return false; }

  // Called after the fixture has set its own values, so what a subclass writes here wins.
  virtual void AdjustOptions(dashboard::EngineOptions&) {}

  // Written by hand for RawConnection, because an event stream has no end that an ordinary GET
  // could wait for. Last-Event-ID is the header with which a listener names the last event it has;
  // it is left out for a fresh start. The empty line at the end completes the request head.
  std::string EventsRequest(const std::string& last_event_id = "") const {
    std::string r = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nAuthorization: Bearer " + token_ + "\r\n";
    if (!last_event_id.empty()) r += "Last-Event-ID: " + last_event_id + "\r\n";
    return r + "\r\n";
  }

  // Every target of 127.1.0.0 on: nothing listens there, so each fails at once.
  static json UnreachableTargets(int n) {
    json t = json::array();
    for (int i = 0; i < n; ++i) {
      t.push_back("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    return t;
  }

  // The server's request log: kvrctl serve's standard error.
  std::string Log() {
    // The child collects its errors itself, so the mutex is needed just for the text that the
    // server in this process appends to.
    if (serve_) return serve_->Errors();
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::string dir_;
  std::string token_ = kToken;
  std::filesystem::path state_file_;
  std::unique_ptr<ChildProcess> serve_;
  // Declared before server_, which is built on *engine_. Members are destroyed in reverse order,
  // so the server is gone before the engine it refers to.
  std::unique_ptr<dashboard::Engine> engine_;
  std::unique_ptr<dashboard::DashboardServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<SimProcess>> sims_;
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(DashboardApi, EveryApiRequestNeedsTheToken) {
  auto res = Raw().Get("/api/devices");
  // httplib gives an empty result when no answer came at all. The ASSERT has to come before the
  // first use of res->, or a dead server would crash the test instead of failing it.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  httplib::Client wrong = Raw();
  // As long as a real token, so the refusal must come from its content and not from its length.
  wrong.set_bearer_token_auth(std::string(64, 'f'));
  EXPECT_EQ(wrong.Get("/api/devices")->status, 401);
  EXPECT_EQ(wrong.Post("/api/scan", R"({"ranges":["127.0.17.1"]})", "application/json")->status,
            401);
  EXPECT_EQ(Api().Get("/api/devices")->status, 200);

  // The page holds no data and comes without the token; the token never becomes a cookie, and a
  // cookie (another port of this host may have planted one) is no credential.
  res = Raw().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<table id=\"devices\">"), std::string::npos);
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  res = Raw().Get((std::string("/?token=") + token_).c_str());
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  // The right token in a cookie, under a name with the port and under one without it. Both
  // requests must get 401, since a browser sends cookies along by itself and they do not show that
  // the page asked.
  for (const std::string& cookie :
       {"kvr_token_" + std::to_string(port_) + "=" + token_, std::string("kvr_token=") + token_}) {
    res = Raw().Get("/api/devices", {{"Cookie", cookie}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << cookie;
  }
  // The log never shows the token.
  EXPECT_EQ(Log().find(token_), std::string::npos) << Log();
}

TEST_F(DashboardApi, ForeignHostsAndOriginsAreRefused) {
  const std::string port = std::to_string(port_);
  struct Case {
    httplib::Headers headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {{{"Host", "evil.example:" + port}}, 403},
           {{{"Host", "127.0.0.1:1"}}, 403},
           {{{"Host", "localhost:" + port}}, 200},
           {{{"Origin", "http://evil.example"}}, 403},
           {{{"Origin", "null"}}, 403},
           {{{"Origin", "http://127.0.0.1:" + port}}, 200},
       }) {
    auto res = Api().Get("/api/devices", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status)
        << c.headers.begin()->first << ": " << c.headers.begin()->second;
  }
  // A cross-site POST that carries the token is refused before it runs.
  auto res = Api().Post("/api/locate", {{"Origin", "http://evil.example"}},
                        R"({"targets":["127.0.17.1"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // An empty job list shows that the refused request did not start its job. The status alone would
  // not prove that.
  EXPECT_TRUE(json::parse(Api().Get("/api/jobs")->body).empty());
}

// A neighbour sweep that finds nothing and could not ask the first two addresses.
class TableFullSweep : public NeighbourSweep {
 public:
  std::string Method() const override { return "a full table"; }
  // Reports a good start, and Next() then ends the sweep at once without an answer. The outcome
  // therefore rests on Unchecked(), whose numbers are positions in the list of addresses, and on
  // the reason given with it.
  bool Start(const std::vector<uint32_t>&, uint32_t, int, int, std::string*) override {
    return true;
  }
  bool Next(int, std::vector<SweepAnswer>*) override { return false; }
  std::vector<size_t> Unchecked() const override { return {0, 1}; }
  std::string UncheckedReason() const override { return "neighbour table full"; }
};

class DashboardApiTableFull : public DashboardApi {
 protected:
  void AdjustPorts(dashboard::DashboardPorts& ports) override {
    ports.sweep = [] { return std::make_unique<TableFullSweep>(); };
  }
  // The fake sweep is an object of this process, so these tests are skipped when kvrctl runs as a
  // program of its own.
  bool InProcessOnly() const override { return true; }
};

TEST_F(DashboardApiTableFull, AScanThatCouldNotCheckEveryAddressFailsAndSaysSo) {
  // Not loopback, so the (fake) sweep decides; nothing is found, so nothing is sent.
  const json job = WaitJob(Start("/api/scan", {{"ranges", {"10.250.0.0/30"}}}));
  // No device answered, yet this must not pass for an empty network: two addresses were not asked,
  // so the job counts as failed.
  EXPECT_EQ(job["state"], "failed") << job.dump();
  EXPECT_NE(job.dump().find("2 addresses could not be checked: neighbour table full"),
            std::string::npos)
      << job.dump();
  // The text of Method() comes back behind "neighbours by", which shows that the fake was really
  // the one asked.
  EXPECT_EQ(job["discovery"], "neighbours by a full table") << job.dump();
}

// "subnet" is the adapter's subnet, here a loopback one, beside the other ranges.
class DashboardApiLoopbackSubnet : public DashboardApi {
 protected:
  void AdjustPorts(dashboard::DashboardPorts& ports) override {
    ports.subnet = [](std::string*) {
      return std::optional<std::pair<uint32_t, int>>({*ParseIpv4("127.0.17.2"), 30});
    };
  }
  bool InProcessOnly() const override { return true; }
};

TEST_F(DashboardApiLoopbackSubnet, ASubnetScanCoversTheAdaptersSubnetAndTheRanges) {
  Sim("127.0.17.1");
  Sim("127.0.17.9");
  // Device .9 can be found through its own range alone and .1 through "subnet" alone, so finding
  // both proves that neither entry displaced the other.
  const json job = WaitJob(Start("/api/scan", {{"ranges", {"127.0.17.9", "subnet"}}}));
  EXPECT_EQ(job["state"], "done") << job.dump();
  std::vector<std::string> found;
  for (const json& d : job["results"]) found.push_back(d["address"]);
  // Sorted because this test is about which devices are found and not about their order in the
  // job.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"127.0.17.1", "127.0.17.9"})) << job.dump();
  EXPECT_EQ(job["discovery"], "no link layer: probed every address") << job.dump();
}

TEST_F(DashboardApi, ScanListsTheDevicesWithoutTheirKeys) {
  Sim("127.0.17.1", {"--location", "Hall 1", "--mac", "02:5E:91:00:17:01"});
  Sim("127.0.17.3", {"--location", "Hall 3", "--model", "0xB3"});
  const uint64_t id = Start("/api/scan", {{"ranges", {"127.0.17.1-4"}}});
  const json job = WaitJob(id);
  EXPECT_EQ(job["state"], "done") << job.dump();
  // Four addresses are scanned and two have a device. The two that do not answer leave no row
  // among the results.
  ASSERT_EQ(job["results"].size(), 2u) << job.dump();
  EXPECT_EQ(job["results"][0]["address"], "127.0.17.1");

  auto res = Api().Get("/api/devices");
  ASSERT_TRUE(res);
  const json devices = json::parse(res->body);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["location"], "Hall 1");
  EXPECT_EQ(devices[0]["mac"], "02:5E:91:00:17:01");
  EXPECT_EQ(devices[1]["location"], "Hall 3");
  // The fields by which clients of the API know a device. A field that is renamed or dropped here
  // fails under its own name, as the key is printed with the failure.
  for (const char* key : {"address",           "mac",         "model",
                          "model_code",        "firmware",    "location",
                          "rssi_dbm",          "model_name",  "known_model",
                          "ap_ssid",           "ap_key_type", "sta_ssid",
                          "sta_key_type",      "wifi_mode",   "modbus_port",
                          "static_ip_enabled", "static_ip",   "static_mask",
                          "static_gateway",    "ok",          "online",
                          "last_seen",         "busy"}) {
    EXPECT_TRUE(devices[0].contains(key)) << key;
  }
  EXPECT_EQ(devices[0]["online"], true);
  // The raw body is searched, not single fields, so a key would be found under whatever name it
  // was sent.
  EXPECT_EQ(res->body.find(kApSecret), std::string::npos);
  EXPECT_EQ(res->body.find(kStaSecret), std::string::npos);

  // The range is remembered, and nothing else.
  const auto kept = dashboard::LoadRanges(state_file_);
  EXPECT_EQ(kept, std::vector<std::string>{"127.0.17.1-4"});
}

// Prometheus scrapes with the token as a Bearer header, under the server's own Host; the
// device's texts stay inside their labels.
TEST_F(DashboardApi, MetricsNeedTheTokenAndDescribeTheDevices) {
  auto res = Raw().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // A 401 has to name the scheme it wants. The body of the refusal is searched as well, because
  // metrics sent along with a 401 would still be read.
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(res->body.find("kvr_"), std::string::npos);
  httplib::Client wrong = Raw();
  wrong.set_bearer_token_auth(std::string(64, 'f'));
  EXPECT_EQ(wrong.Get("/metrics")->status, 401);
  // The right token under a foreign Host is refused here too, so /metrics is held to the same rule
  // as the rest of the API.
  EXPECT_EQ(Api().Get("/metrics", {{"Host", "evil.example:" + std::to_string(port_)}})->status,
            403);
  EXPECT_EQ(Raw().Get("/api/presence")->status, 401);

  // The location holds quotes and a backslash on purpose. Unescaped, the quote would end the label
  // early and spoil the line for the reader of the metrics.
  Sim("127.0.17.1", {"--location", R"(Hall "B" \ 2)", "--mac", "02:5E:91:00:17:01", "--rssi", "-57",
                     "--firmware", "1.4"});
  EXPECT_EQ(WaitJob(Start("/api/scan", {{"ranges", {"127.0.17.1-2"}}}))["state"], "done");
  const json device = json::parse(Api().Get("/api/devices")->body).at(0);

  res = Api().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string labels = R"({mac="02:5E:91:00:17:01",address="127.0.17.1",model=")" +
                             device["model"].get<std::string>() + R"(",firmware=")" +
                             device["firmware"].get<std::string>() +
                             R"(",location="Hall \"B\" \\ 2",name=""})";
  // The line feeds on both sides tie the match to a whole line. Without the one in front a longer
  // metric name with this ending would match, and without the one behind so would a value such as
  // 10.
  EXPECT_NE(res->body.find("\nkvr_device_up" + labels + " 1\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("\nkvr_device_signal_dbm" + labels + " -57\n"), std::string::npos)
      << res->body;
  // The list gives the time as text and the metric as seconds. Converting the first and comparing
  // it with the second shows that both speak of the same moment.
  const auto seen = dashboard::ParseUtcSeconds(device["last_seen"].get<std::string>());
  ASSERT_TRUE(seen);
  EXPECT_NE(res->body.find("\nkvr_device_last_seen_timestamp_seconds" + labels + " " +
                           std::to_string(*seen) + "\n"),
            std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find("\nkvr_devices{state=\"online\"} 1\n"), std::string::npos);
  EXPECT_NE(res->body.find("\nkvr_devices{state=\"offline\"} 0\n"), std::string::npos);
  EXPECT_EQ(res->body.find(kStaSecret), std::string::npos);

  const json presence = json::parse(Api().Get("/api/presence")->body);
  EXPECT_EQ(presence["online"], 1);
  EXPECT_EQ(presence["offline"], 0);
  // kvrctl serve looks every minute; this process's engine has no way to look.
  EXPECT_EQ(presence["interval_s"], External() ? 60 : 0) << presence.dump();
  // With no checks running there is no time of a last check, and that is said with null instead of
  // an invented time.
  if (!External()) {
    EXPECT_TRUE(presence["checked"].is_null()) << presence.dump();
  }
}

TEST_F(DashboardApi, SetWritesTheSettingsAndNeverShowsTheKey) {
  SimProcess& a = Sim("127.0.17.1");
  SimProcess& b = Sim("127.0.17.2");
  const auto start = std::chrono::steady_clock::now();
  const uint64_t id = Start("/api/set", {{"targets", {"127.0.17.1", "127.0.17.2"}},
                                         {"changes",
                                          {{"location", "Line 7"},
                                           {"modbus_port", 1502},
                                           {"sta_key_type", "wpa"},
                                           {"sta_key", "n3wStaKey"}}}});
  const json job = WaitJob(id);
  // Five files at the device's pauses take 5 x 1500 + 4 x 200 ms: the engine took the test's
  // (kvrctl serve keeps the device's).
  if (!External()) {
    // A tenth of the pauses makes the same sum 830 ms, so this bound is missed when the scaled
    // pauses do not reach the engine and leaves a slow machine plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8300ms);
  }
  EXPECT_EQ(job["state"], "done") << job.dump();
  ASSERT_EQ(job["results"].size(), 2u);
  for (const json& r : job["results"]) EXPECT_EQ(r["ok"], true) << r.dump();
  // The files are read straight from each simulator's flash, so the proof does not lean on what
  // the server says it wrote. Both devices are looked at, since a job may succeed on one target
  // alone.
  for (SimProcess* sim : {&a, &b}) {
    const auto location = sim->FlashFile("/local/locate.cfg");
    ASSERT_TRUE(location);
    EXPECT_EQ(std::string(location->begin(), location->end()), "Line 7");
    const auto key = sim->FlashFile("/local/sta_key.cfg");
    ASSERT_TRUE(key);
    EXPECT_EQ(std::string(key->begin(), key->end()), "n3wStaKey");
  }
  // The new key is looked for in each place where the server repeats what it was told: the job,
  // the device list and the log.
  EXPECT_EQ(job.dump().find("n3wStaKey"), std::string::npos);
  EXPECT_EQ(Api().Get("/api/devices")->body.find("n3wStaKey"), std::string::npos);
  EXPECT_EQ(Log().find("n3wStaKey"), std::string::npos);

  // Validation alone sends nothing and describes the change without the key.
  const std::string journal = a.Journal();
  auto res = Api().Post("/api/set", R"({"changes": {"web_key": "abc"}, "validate_only": true})",
                        "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The answer describes the change, but the key's text must not be part of it. The journal is
  // then compared with the copy taken before: the simulator writes a line for a connection it has
  // dealt with, so an unchanged journal means that the device was left alone.
  EXPECT_EQ(res->body.find("abc"), std::string::npos) << res->body;
  EXPECT_EQ(a.Journal(), journal);
}

TEST_F(DashboardApi, BadRequestsAreRefusedAndNothingIsSent) {
  SimProcess& sim = Sim("127.0.17.1");
  // Runs through 200 addresses and begins again, so a list of 4097 holds many of them more than
  // once. It is refused all the same, which shows that the limit counts entries and not different
  // devices.
  auto many = [](int n) {
    json t = json::array();
    for (int i = 0; i < n; ++i) t.push_back("127.0.17." + std::to_string(1 + i % 200));
    return t;
  };
  json too_many = {{"targets", json::array()}, {"changes", {{"location", "x"}}}};
  for (int i = 0; i < 10000; ++i) {
    // Ten thousand different addresses: number 9999 is 10.0.39.15. Here no merging of duplicates
    // could bring the list under the limit.
    too_many["targets"].push_back("10." + std::to_string(i / 65536) + "." +
                                  std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  }
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string says;
  };
  const std::string target = R"("targets": ["127.0.17.1"])";
  // Each body has one thing wrong, and the answer must name it; a bare 400 could come from another
  // check than the one meant. The /8 range, for instance, holds 16777216 addresses where 65536 are
  // allowed.
  for (const Case& c : std::vector<Case>{
           {"/api/set", "{\"targets\": [", 400, "not valid JSON"},
           {"/api/set", "{" + target + R"(, "changes": {"location": "x"}, "colour": 1})", 400,
            "unknown key \"colour\""},
           {"/api/set", "{" + target + R"(, "changes": {"modbus_port": 70000}})", 400,
            "modbus_port: must be 0 to 65535"},
           {"/api/set", "{" + target + R"(, "changes": {"location": "x"}, "parallel": 0})", 400,
            "parallel"},
           {"/api/set", too_many.dump(), 400, "at most 4096"},
           {"/api/locate", json{{"targets", many(4097)}}.dump(), 400, "at most 4096"},
           {"/api/reboot", R"({"targets": ["127.0.17.300"]})", 400, "no IPv4 address"},
           {"/api/scan", R"({"ranges": ["127.0.0.0/8"]})", 400, "65536"},
           {"/api/import", R"({"csv": "address,ap_key\n127.0.17.1,secret99\n"})", 400,
            "keys are not read from the table"},
       }) {
    auto res = Api().Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body.substr(0, 80);
    const json j = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << res->body;
    EXPECT_NE(j.value("error", "").find(c.says), std::string::npos) << j.dump();
    // A refusal may quote what it refuses, so the key in the table has to be kept out of the error
    // text as well.
    EXPECT_EQ(res->body.find("secret99"), std::string::npos);
  }
  // Not JSON at all.
  auto res = Api().Post("/api/locate", R"({"targets": ["127.0.17.1"]})", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 415);

  // An image one byte too large: 413, nothing sent.
  httplib::MultipartFormDataItems items{
      {"image", std::string(2097153, '\x5A'), "big.bin", "application/octet-stream"},
      {"targets", R"(["127.0.17.1"])", "targets.json", "application/json"}};
  res = Api().Post("/api/firmware", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body, nullptr, false).value("error", ""),
            "the image has 2097153 bytes; at most 2097152 fit the device");
  // Gives a request sent by mistake time to reach the simulator; read at once, the journal could
  // be empty merely because nothing had arrived yet.
  std::this_thread::sleep_for(200ms);
  // Wholly empty, so the device was not even asked for its settings by the requests above.
  EXPECT_EQ(sim.Journal(), "");
  EXPECT_TRUE(json::parse(Api().Get("/api/jobs")->body).empty());
}

TEST_F(DashboardApi, FirmwareReportsTheVersionBeforeAndAfter) {
  SimProcess& sim = Sim("127.0.17.1", {"--firmware", "1.4", "--reboot-ms", "300"});
  std::string image(4096, '\0');
  // The conversion to char keeps the low eight bits, so the bytes run through changing values
  // instead of one repeated byte: byte 37 is 259 and is stored as 3.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  httplib::MultipartFormDataItems items{
      {"image", image, "fw.bin", "application/octet-stream"},
      {"targets", R"(["127.0.17.1"])", "targets.json", "application/json"}};
  // The image and the target list travel as parts of one form, so Start(), which posts JSON,
  // cannot be used and the job number is taken from the answer here.
  auto res = Api().Post("/api/firmware", items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  const json job = WaitJob(json::parse(res->body)["job"].get<uint64_t>());
  EXPECT_EQ(job["state"], "done") << job.dump();
  ASSERT_EQ(job["results"].size(), 1u);
  // The simulator was started with version 1.4, which is reported in the form V01.04. It has to be
  // read before the image goes out, as the device reboots afterwards.
  EXPECT_EQ(job["results"][0]["firmware_before"], "V01.04") << job.dump();
  EXPECT_TRUE(job["results"][0].contains("firmware"));
  EXPECT_TRUE(sim.FlashFile("mcuimg.bin") || sim.FlashFile("/sys/mcuimg.bin"));
}

// At the device's own pauses: the scan comes while the header waits its 1.5 s for the data.
class DashboardApiAtDeviceTimings : public DashboardApi {
 protected:
  // At a tenth of these pauses the gap between header and data would be too short to place a scan
  // in it reliably.
  OperationPauses Pauses() const override { return kOperationPauses; }
};

// A scan must never connect between a file header and its data: the device would take the probe
// as the file's data and the write would be lost.
TEST_F(DashboardApiAtDeviceTimings, AScanDuringASettingsWriteWaitsForTheDevice) {
  // The simulator is as strict as the device is said to be: SimServer::Begin gives the first later
  // connection that speaks after a header the role of the file's data, whatever it sends. A probe
  // in the gap would therefore be stored as the location or refused.
  SimProcess& sim = Sim("127.0.17.1", {"--location", "Before"});
  const uint64_t set =
      Start("/api/set", {{"targets", {"127.0.17.1"}}, {"changes", {{"location", "After"}}}});
  // The scan must not be started before the header has reached the device, or it could simply be
  // finished first and the test would show nothing.
  ASSERT_TRUE(sim.WaitForJournal("header", 5000)) << sim.Journal();
  const auto header_seen = std::chrono::steady_clock::now();
  const uint64_t scan = Start("/api/scan", {{"ranges", {"127.0.17.1-2"}}});
  const json scanned = WaitJob(scan);
  const json written = WaitJob(set);
  // The data follows the header after 1500 ms. The bound is 100 ms lower because the clock starts
  // when this test notices the header, which is a little after it was written.
  EXPECT_GE(std::chrono::steady_clock::now() - header_seen, 1400ms);
  EXPECT_EQ(written["state"], "done") << written.dump();
  EXPECT_EQ(scanned["state"], "done") << scanned.dump();
  EXPECT_EQ(scanned["results"].size(), 1u) << scanned.dump();
  const auto location = sim.FlashFile("/local/locate.cfg");
  ASSERT_TRUE(location) << sim.Journal();
  EXPECT_EQ(std::string(location->begin(), location->end()), "After");
  // The connection after the header is the file's data; the probe came after it.
  const auto lines = Lines(sim.Journal());
  // Starts at the number of lines, which stands for "not found": the check below then fails, as
  // does a header with no line after it. The last header in the journal is the one kept.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("# header") != std::string::npos) header = i;
  }
  ASSERT_LT(header + 1, lines.size()) << sim.Journal();
  // The journal puts its note behind a # sign, so the line after the header shows what the next
  // connection was taken for. It has to be a raw transfer, and one that was not rejected.
  EXPECT_NE(lines[header + 1].find("# raw"), std::string::npos) << sim.Journal();
  EXPECT_EQ(lines[header + 1].find("rejected"), std::string::npos) << sim.Journal();
}

// The page's export is written by the server, by the rule of every program's CSV: a location
// that a spreadsheet would take for a formula, or that starts with the guard, comes back through
// an import unchanged.
TEST_F(DashboardApi, ExportedLocationsComeBackUnchangedThroughAnImport) {
  // Three locations that are hard to carry in a table: one that already starts with the guard
  // character, one that a spreadsheet would compute, and one with a comma and quotes in it.
  Sim("127.0.17.1", {"--location", "'=x", "--mac", "02:5E:91:00:17:01"});
  Sim("127.0.17.2", {"--location", "=1+2", "--mac", "02:5E:91:00:17:02"});
  Sim("127.0.17.3", {"--location", "Hall, \"A\"", "--mac", "02:5E:91:00:17:03"});
  const json scan = WaitJob(Start("/api/scan", {{"ranges", {"127.0.17.1-3"}}}));
  ASSERT_EQ(scan["state"], "done") << scan.dump();

  auto res = Api().Post("/api/devices/csv",
                        json{{"targets", {"127.0.17.3", "127.0.17.1", "127.0.17.2"}}}.dump(),
                        "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
  // A file for spreadsheet programs: the byte-order mark makes them read it as UTF-8.
  ASSERT_EQ(res->body.rfind("\xEF\xBB\xBF"
                            "address,",
                            0),
            0u)
      << res->body;
  // Three bytes are dropped: the byte-order mark, which would otherwise stand in front of the
  // first column's name.
  const auto lines = Lines(res->body.substr(3));
  ASSERT_EQ(lines.size(), 4u) << res->body;
  EXPECT_EQ(lines[0].rfind("address,mac,model,model_code,firmware,location,", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("127.0.17.3,02:5E:91:00:17:03,", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(",\"Hall, \"\"A\"\"\","), std::string::npos) << lines[1];
  // The guard is one more apostrophe in front. '=x becomes ''=x and =1+2 becomes '=1+2, so taking
  // one apostrophe away gives back either text exactly.
  EXPECT_NE(lines[2].find(",''=x,"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(",'=1+2,"), std::string::npos) << lines[3];

  // The exported cells, taken back in a settings table, change nothing.
  auto cell = [](const std::string& line, size_t index) {
    std::istringstream fields(line);
    std::string field;
    for (size_t k = 0; k <= index; ++k) std::getline(fields, field, ',');
    return field;
  };
  // As a spreadsheet saves it again: with the mark.
  const std::string table =
      "\xEF\xBB\xBF"
      "address,location\r\n127.0.17.1," +
      cell(lines[2], 5) + "\r\n127.0.17.2," + cell(lines[3], 5) + "\r\n";
  auto preview = Api().Post("/api/import/preview", json{{"csv", table}}.dump(), "application/json");
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->status, 200) << preview->body;
  const json rows = json::parse(preview->body)["rows"];
  ASSERT_EQ(rows.size(), 2u) << preview->body;
  for (const json& row : rows) {
    EXPECT_EQ(row["ok"], true) << row.dump();
    // No changes means that the guard was taken off again and the value equals the one the device
    // reports.
    EXPECT_EQ(row["changes"], json::array()) << table << row.dump();
  }

  // An empty list: the header alone; a bad one is refused.
  res = Api().Post("/api/devices/csv", R"({"targets": []})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\xEF\xBB\xBF" + lines[0] + "\n");  // lines keep their CR
  res = Api().Post("/api/devices/csv", R"({"targets": ["nowhere"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
}

TEST_F(DashboardApi, ImportPreviewShowsWhatChangesBeforeAnythingIsSent) {
  SimProcess& sim = Sim("127.0.17.1", {"--location", "Old place", "--mac", "02:5E:91:00:17:01"});
  // The table has to know the device first: the row names it by MAC alone, and the preview needs
  // its present values to say what each change starts from.
  WaitJob(Start("/api/scan", {{"ranges", {"127.0.17.1"}}}));
  const std::string journal = sim.Journal();
  const std::string csv = "mac,location,modbus_port\n02:5E:91:00:17:01,New place,1502\n";
  auto res = Api().Post("/api/import/preview", json{{"csv", csv}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json rows = json::parse(res->body)["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["address"], "127.0.17.1");
  EXPECT_EQ(rows[0]["ok"], true);
  // In the order they are written.
  EXPECT_EQ(rows[0]["changes"], json::parse(R"([{"key":"modbus_port","from":"502","to":"1502"},
                            {"key":"location","from":"Old place","to":"New place"}])"));
  // The preview works from the table alone; the simulator has seen no further request since the
  // scan.
  EXPECT_EQ(sim.Journal(), journal);

  const json job = WaitJob(Start("/api/import", {{"csv", csv}}));
  EXPECT_EQ(job["state"], "done") << job.dump();
  const auto location = sim.FlashFile("/local/locate.cfg");
  ASSERT_TRUE(location);
  EXPECT_EQ(std::string(location->begin(), location->end()), "New place");
}

// A site's document in and out through the API, as kvrctl site import and export take and write
// it: the same document comes back, a refused one writes nothing, and the access rules hold.
TEST_F(DashboardApi, ASiteComesInAndGoesOutAsItsDocument) {
  // The case starts without a store: StartServe removes one kept outside the case's folder.
  const json doc = json::parse(R"({
    "format": "kvr-site", "version": 1,
    "site": {"name": "Plant 4", "ranges": ["127.0.17.0/24"], "adapter": null, "notes": "gate"},
    "devices": [{
      "mac": "02:5E:91:17:00:01", "name": "Pump room", "tags": ["water"], "expected": true,
      "first_seen": "2027-01-01T12:00:00.000Z", "last_seen": "2027-01-02T08:30:00.250Z",
      "address": "127.0.17.1", "model_code": 176, "firmware": "V01.07",
      "settings": {"location": "Hall A", "sta_ssid": "VexaHUB"},
      "replaced_by": null, "replaced": null, "replaced_job": null,
      "events": [{"at": "2027-01-01T12:00:00.000Z", "kind": "first seen", "field": "",
                  "from": null, "to": "127.0.17.1", "job": null, "seen_by": 1}]}],
    "jobs": [{"number": 1, "kind": "scan", "targets": ["127.0.17.0/24"], "options": {},
              "started": "2027-01-01T11:59:59.000Z", "ended": "2027-01-01T12:00:01.000Z",
              "state": "done",
              "results": [{"address": "127.0.17.1", "mac": "02:5E:91:17:00:01", "ok": true,
                           "at": "2027-01-01T12:00:00.000Z", "result": {"ok": true}}]}]})");
  // The token is sent each time, while further headers can be given by the caller; the Origin case
  // below needs that.
  auto import = [&](const json& body, const httplib::Headers& headers = {}) {
    return Api().Post("/api/sites/import", headers, body.dump(), "application/json");
  };
  auto res = import({{"document", doc}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), json({{"site", "Plant 4"},
                                          {"merged", false},
                                          {"devices_added", 1},
                                          {"devices_updated", 0},
                                          {"jobs_added", 1},
                                          {"events_added", 1}}));

  res = Api().Get("/api/sites/Plant%204/export?history=true");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The %20 in the path is read as a space when the site is looked up, and the space is written as
  // an underscore in the suggested file name.
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"kvr-site-Plant_4.json\"");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // Parsed values are compared, not text, so the order of keys and the spacing may differ while
  // any lost or added field is noticed.
  EXPECT_EQ(json::parse(res->body), doc);
  res = Api().Get("/api/sites/Plant%204/export");
  ASSERT_TRUE(res);
  json without = doc;
  // Without history=true the jobs, the events and the number of the replacing job are left out.
  // The fields replaced_by and replaced stay, as they describe the device and not its past.
  without.erase("jobs");
  without["devices"][0].erase("events");
  without["devices"][0].erase("replaced_job");
  EXPECT_EQ(json::parse(res->body), without);

  // A site of that name: 409 unless merged or named anew.
  res = import({{"document", doc}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_NE(res->body.find("exists already"), std::string::npos) << res->body;
  res = import({{"document", doc}, {"merge", true}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The device is matched with the one already there and counts as updated. The job is recognised
  // too, so importing the same document twice does not double the history.
  EXPECT_EQ(json::parse(res->body)["devices_updated"], 1);
  EXPECT_EQ(json::parse(res->body)["jobs_added"], 0);
  // The name given with "as" takes the place of the one in the document. The site made here is
  // also the one the last export checks count on.
  res = import({{"document", doc}, {"as", "Annex"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  // Refused, each with its reason, and nothing written.
  json later = doc;
  later["version"] = 2;
  json keyed = doc;
  keyed["devices"][0]["settings"]["web_key"] = "Wk123";
  json forged = doc;
  forged["devices"][0]["name"] = "Pump\r\nroom";
  struct Case {
    json body;
    int status;
    const char* message;
  };
  // Each body asks for a name that is still free, so a 409 for an existing site cannot come before
  // the reason being tested. The export of "New" further down must then answer 404, which proves
  // that none of these wrote a site.
  for (const Case& c : std::vector<Case>{
           {{{"document", later}, {"as", "New"}}, 400, "is of version 2"},
           {{{"document", keyed}, {"as", "New"}}, 400, "\"web_key\" is no setting"},
           {{{"document", forged}, {"as", "New"}}, 400, "devices[0].name: holds a control"},
           {{{"document", doc}, {"as", "New\x1b"}}, 400, "\"as\": the name holds a control"},
           {{{"document", doc}, {"as", "New"}, {"merge", "yes"}}, 400, "\"merge\" must be"},
           {{{"document", doc}, {"as", "New"}, {"site", "x"}}, 400, "unknown key \"site\""},
           {{{"as", "New"}}, 400, "\"document\" is missing"},
           {{{"document", "text"}, {"as", "New"}}, 400, "must be a JSON object"},
       }) {
    res = import(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body.dump();
    EXPECT_NE(json::parse(res->body).value("error", "").find(c.message), std::string::npos)
        << res->body;
  }
  res = Api().Post("/api/sites/import", json({{"document", doc}, {"as", "New"}}).dump(),
                   "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 415);
  res = Api().Post("/api/sites/import", std::string(dashboard::kMaxRequestBytes + 1, ' '),
                   "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // The token and the Origin rule, as for every other request.
  res = Raw().Post("/api/sites/import", json({{"document", doc}, {"as", "New"}}).dump(),
                   "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  res = import({{"document", doc}, {"as", "New"}}, {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(Raw().Get("/api/sites/Plant%204/export")->status, 401);
  EXPECT_EQ(Api().Get("/api/sites/New/export")->status, 404);
  EXPECT_EQ(Api().Get("/api/sites/Annex/export")->status, 200);
  // %0A is a line feed inside the name and makes the request itself wrong: 400, not the 404 of a
  // name that is merely unknown. The history switch is as strict and takes "true" but not "1".
  EXPECT_EQ(Api().Get("/api/sites/Plant%0A4/export")->status, 400);
  EXPECT_EQ(Api().Get("/api/sites/Plant%204/export?history=1")->status, 400);
}

TEST_F(DashboardApi, ARequestOverTheSizeLimitIsRefusedInJson) {
  // One byte over the limit. The figure in the message, 2359296, is 262144 more than the 2097152
  // bytes of the largest image, which leaves room for the other parts of a firmware request.
  const std::string big(dashboard::kMaxRequestBytes + 1, ' ');
  auto res = Api().Post("/api/set", big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(json::parse(res->body, nullptr, false).value("error", "").find("2359296 bytes"),
            std::string::npos)
      << res->body;
  // Paths and methods the server does not have answer in JSON too.
  res = Api().Get("/api/nothing-here");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(json::parse(res->body, nullptr, false).contains("error")) << res->body;
  // The server is still there for the next request.
  EXPECT_EQ(Api().Get("/api/devices")->status, 200);
}

TEST_F(DashboardApi, ASecondServerCannotShareThePort) {
  // An engine without ports is enough, as this server is not meant to get as far as serving.
  dashboard::Engine engine({}, {});
  dashboard::ServerOptions options;
  options.listen = *dashboard::ParseListen("127.0.0.1:" + std::to_string(port_), nullptr);
  options.token = std::string(64, 'e');
  dashboard::DashboardServer second(engine, options);
  std::string error;
  // On Linux two sockets that both set SO_REUSEPORT may listen on one port, and connections are
  // then spread over them. Requests would land on a server with another token, so the second Bind
  // has to fail, with an error that names the address and the option to change.
  EXPECT_FALSE(second.Bind(&error));
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << error;
  EXPECT_NE(error.find("--listen"), std::string::npos) << error;
  // Every request reaches the first server, whose token it carries.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Api().Get("/api/devices")->status, 200) << i;
}

TEST_F(DashboardApi, SlowClientsCannotLockRequestsOut) {
  // 200 connections that never finish their request head, and one that sends a header line every
  // second (each wait alone is short of any time-out).
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
    // The empty line that ends a request head is left out, so the server has to go on waiting for
    // each of these 200 clients.
    ASSERT_TRUE(slow.back()->Send("GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  RawConnection trickle(port_);
  ASSERT_TRUE(trickle.Send("GET /api/devices HTTP/1.1\r\n"));
  const auto opened = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);

  // Requests with the token are answered meanwhile, one after the other and many at once.
  httplib::Client quick = Api();
  // Two seconds in place of the usual thirty: an answer that comes after the slow clients have
  // been cut off would be too late and has to count as a failure.
  quick.set_read_timeout(2, 0);
  for (int i = 0; i < 5; ++i) {
    auto res = quick.Get("/api/devices");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  std::vector<std::thread> many;
  std::atomic<int> answered{0};
  for (int i = 0; i < 40; ++i) {
    // Each thread makes its own client, and the counter is atomic because 40 threads raise it.
    many.emplace_back([&] {
      httplib::Client c = Api();
      c.set_read_timeout(2, 0);
      if (auto res = c.Get("/api/devices"); res && res->status == 200) ++answered;
    });
  }
  for (auto& t : many) t.join();
  EXPECT_EQ(answered, 40);

  // The trickling head is cut at its deadline, not kept alive by each line.
  bool ended = false;
  for (int i = 0; i < 12 && !ended; ++i) {
    // The result is not looked at, since the server may close between two rounds. Read waits up to
    // a second, which also sets the pace of one line a second.
    trickle.Send("X-Slow: " + std::to_string(i) + "\r\n");
    trickle.Read(1000, &ended);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  EXPECT_TRUE(ended);
  // Counted from the opening of the connection. The lower bound shows that a slow client does get
  // some seconds, the upper one that the lines sent meanwhile did not start the time afresh.
  EXPECT_GT(seconds, 4.0);
  EXPECT_LT(seconds, 8.0);
  // And so are the silent ones.
  for (auto& c : slow) {
    bool closed = false;
    c->Read(3000, &closed);
    EXPECT_TRUE(closed);
  }
}

TEST_F(DashboardApi, EventStreamsBeyondTheirShareAreRefused) {
  const std::string request = std::string("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:") +
                              std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ +
                              "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> streams;
  // Waiting for the first text of each stream makes sure that the server has taken it on before
  // the next is opened. The list keeps them all open, so the request below is exactly one too
  // many.
  for (size_t i = 0; i < dashboard::kMaxEventStreams; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(streams.back()->Send(request));
    EXPECT_NE(streams.back()->Read(2000, nullptr, "retry: 2000").find("retry: 2000"),
              std::string::npos)
        << i;
  }
  auto res = Api().Get("/api/events");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(json::parse(res->body, nullptr, false).value("error", "").find("event streams"),
            std::string::npos)
      << res->body;
  // The workers left answer requests, many at once.
  std::vector<std::thread> many;
  std::atomic<int> answered{0};
  // The open streams still hold their places while these 32 requests are made; the test would
  // prove little if the streams were closed first.
  for (int i = 0; i < 32; ++i) {
    many.emplace_back([&] {
      httplib::Client c = Api();
      c.set_read_timeout(2, 0);
      if (auto r = c.Get("/api/jobs"); r && r->status == 200) ++answered;
    });
  }
  for (auto& t : many) t.join();
  EXPECT_EQ(answered, 32);
}

// The event stream of a job of many targets grows with the targets, not with their square: each
// target's progress goes out as a row of its own, gathered a few times a second.
TEST_F(DashboardApi, TheEventStreamOfAManyTargetJobStaysSmall) {
  constexpr int kTargets = 4096;
  // 10 MiB, or 10485760 bytes. Over 4096 targets that is 2560 bytes for each; an event that
  // repeated all the rows for each target would go far beyond it.
  constexpr size_t kLimit = 10 << 20;
  RawConnection stream(port_);
  ASSERT_TRUE(stream.Send(EventsRequest()));
  // The stream is open before the job starts, so its events are counted from the first one on.
  ASSERT_NE(stream.Read(2000, nullptr, "retry: 2000").find("retry: 2000"), std::string::npos);
  std::atomic<bool> stop{false};
  std::atomic<size_t> bytes{0};
  std::string received;
  // Reads while the job runs, as an unread stream would fill the socket's buffers and hold the
  // server back. Each byte is counted, but text is kept just until there is about 1 MiB of it.
  // `received` needs no lock because the test looks at it after join.
  std::thread reader([&] {
    bool ended = false;
    while (!stop && !ended && bytes < kLimit) {
      const std::string more = stream.Read(200, &ended);
      bytes += more.size();
      if (received.size() < (1 << 20)) received += more;
    }
  });
  const auto id =
      Start("/api/locate", {{"targets", UnreachableTargets(kTargets)}, {"parallel", 32}});
  const json job = WaitJob(id, 120000);
  // Progress is gathered before it is sent, so the last events may come shortly after the job has
  // ended. They belong to the total.
  std::this_thread::sleep_for(600ms);
  stop = true;
  reader.join();
  // None of the targets answers, so the job fails; what counts here is that it still has a row for
  // each of them.
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["results"].size(), static_cast<size_t>(kTargets));
  std::cout << "event stream of a " << kTargets << "-target job: " << bytes << " bytes\n";
  RecordProperty("event_stream_bytes", std::to_string(bytes.load()));
  EXPECT_LT(bytes, kLimit);
  EXPECT_NE(received.find("event: progress"), std::string::npos);
  EXPECT_NE(received.find("\"rows\":[{"), std::string::npos);
}

class DashboardApiFewEventsKept : public DashboardApi {
  // The test needs a smaller event store and asks engine_ for its latest event, and neither can be
  // had from a separate program.
  bool InProcessOnly() const override { return true; }
  void AdjustOptions(dashboard::EngineOptions& options) override {
    options.kept_event_bytes = 32 * 1024;
  }
};

TEST_F(DashboardApiFewEventsKept, AListenerTooFarBehindIsToldToStartAfresh) {
  // Twelve jobs of 64 targets produce more events than 32768 bytes can hold, so the oldest ones
  // must have been dropped by the end.
  for (int i = 0; i < 12; ++i) {
    WaitJob(Start("/api/locate", {{"targets", UnreachableTargets(64)}, {"parallel", 32}}), 60000);
  }
  const uint64_t last = engine_->LastEvent();
  // Makes sure that there are enough events for the numbers used below: event 1 is then long past,
  // and the latest one less two is a real event.
  ASSERT_GT(last, 20u);
  // Events from the start are gone: a reset, named by the latest event, and nothing older.
  RawConnection behind(port_);
  ASSERT_TRUE(behind.Send(EventsRequest("1")));
  // No marker is given, so the whole time is read. That matters because the test also claims that
  // something does not come.
  const std::string text = behind.Read(1500);
  EXPECT_NE(text.find("id: " + std::to_string(last) + "\nevent: reset\n"), std::string::npos)
      << text.substr(0, 400);
  EXPECT_EQ(text.find("event: progress"), std::string::npos) << text.substr(0, 400);
  // Recent ones are still there, after the one named.
  RawConnection recent(port_);
  // The event named is the last one the listener already has, so sending starts behind it. If the
  // latest is 50, it names 48 and gets 49 and 50, but not 48 again.
  ASSERT_TRUE(recent.Send(EventsRequest(std::to_string(last - 2))));
  const std::string again = recent.Read(1500);
  EXPECT_EQ(again.find("event: reset"), std::string::npos) << again.substr(0, 400);
  EXPECT_NE(again.find("id: " + std::to_string(last - 1) + "\n"), std::string::npos);
  EXPECT_NE(again.find("id: " + std::to_string(last) + "\n"), std::string::npos);
  EXPECT_EQ(again.find("id: " + std::to_string(last - 2) + "\n"), std::string::npos);
}

TEST_F(DashboardApi, ScansBeyondAFewAtOnceWaitTheirTurn) {
  // Each scan waits out the time-out of its own silent device.
  const size_t most = dashboard::EngineOptions{}.max_scans;  // as kvrctl serve runs
  std::vector<uint64_t> ids;
  // Three more than may run at once, so some have to wait. The simulators take the request and do
  // not answer, which keeps each scan running for its full time-out.
  for (size_t i = 0; i < most + 3; ++i) {
    const std::string address = "127.0.23." + std::to_string(1 + i);
    Sim(address, {"--silent"});
    ids.push_back(Start("/api/scan", {{"ranges", {address}}}));
  }
  size_t most_seen = 0;
  bool queued_seen = false;
  for (int round = 0; round < 600; ++round) {
    const json jobs = json::parse(Api().Get("/api/jobs")->body);
    size_t scanning = 0;
    size_t running = 0;
    for (const json& j : jobs) {
      if (j["state"] != "running") continue;
      ++running;
      // A job just started has no stage yet: it has not begun, nor taken its turn.
      if (j["progress"].empty()) continue;
      const bool queued = j["progress"][0].value("stage", "") == "queued";
      queued_seen = queued_seen || queued;
      // A running job that is not marked as queued is scanning. The highest number seen in any
      // round is what the limit is held against.
      if (!queued) ++scanning;
    }
    most_seen = std::max(most_seen, scanning);
    if (running == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(queued_seen);
  // At most, not exactly: the jobs are looked at every 20 ms or so, and a moment with all places
  // taken could fall between two looks.
  EXPECT_LE(most_seen, most);
  // A scan that finds no device still ends as done, because each address was asked and that is the
  // whole task.
  for (uint64_t id : ids) EXPECT_EQ(WaitJob(id)["state"], "done") << id;
}

// Ctrl-C at the console ends kvrctl serve cleanly, its remembered ranges kept.
TEST_F(DashboardApi, CtrlCEndsTheServer) {
  if (!External()) GTEST_SKIP() << "kvrctl serve only (KVRCTL)";
  Sim("127.0.17.1");
  EXPECT_EQ(WaitJob(Start("/api/scan", {{"ranges", {"127.0.17.1-2"}}}))["state"], "done");
  EXPECT_EQ(InterruptServe(), 0) << serve_->Errors();
  EXPECT_NE(serve_->Errors().find("kvrctl: stopping"), std::string::npos) << serve_->Errors();
  // No connection can be made any more, so the result is empty and counts as false.
  EXPECT_FALSE(Raw().Get("/")) << "still serving";
  EXPECT_EQ(dashboard::LoadRanges(state_file_), std::vector<std::string>{"127.0.17.1-2"});
}

TEST_F(DashboardApi, AMultipartPartGivenTwiceIsRefused) {
  SimProcess& sim = Sim("127.0.17.1");
  for (const char* twice : {"image", "targets"}) {
    httplib::MultipartFormDataItems items{
        {"image", std::string(64, '\x5A'), "a.bin", "application/octet-stream"},
        {"targets", R"(["127.0.17.1"])", "targets.json", "application/json"}};
    // The first two parts are a complete, valid request, and the third repeats one of them with
    // other content. Taking either copy could send the wrong image or reach the wrong device, so
    // the request is refused as a whole.
    items.push_back(std::string(twice) == "image"
                        ? httplib::MultipartFormData{"image", std::string(64, '\x33'), "b.bin",
                                                     "application/octet-stream"}
                        : httplib::MultipartFormData{"targets", R"(["127.0.17.2"])", "t.json",
                                                     "application/json"});
    auto res = Api().Post("/api/firmware", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << twice;
    EXPECT_NE(res->body.find("is given twice"), std::string::npos) << res->body;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim.Journal(), "");
}

TEST_F(DashboardApi, ADryRunSaysWhatWouldChangeAndAWriteShowsPendingThenVerified) {
  SimProcess& sim = Sim("127.0.17.1", {"--location", "Hall A", "--reboot-ms", "300"});
  WaitJob(Start("/api/scan", {{"ranges", {"127.0.17.1"}}}));
  // The port is the simulator's default of 502 already. It is asked for on purpose and must not
  // turn up among the changes, which leaves the location alone.
  const json changes = {{"location", "Dock 3"}, {"modbus_port", 502}};
  json job = WaitJob(
      Start("/api/set", {{"targets", {"127.0.17.1"}}, {"changes", changes}, {"dry_run", true}}));
  ASSERT_EQ(job["results"].size(), 1u) << job.dump();
  EXPECT_EQ(job["results"][0]["state"], "would change");
  EXPECT_EQ(job["results"][0]["changes"],
            json::parse(R"([{"field":"location","from":"Hall A","to":"Dock 3"}])"));
  // A file header is what begins a write. The journal as a whole is not empty, because the scan
  // has left its lines there.
  EXPECT_EQ(sim.Journal().find("# header"), std::string::npos) << sim.Journal();

  job = WaitJob(Start("/api/set", {{"targets", {"127.0.17.1"}}, {"changes", changes}}));
  EXPECT_EQ(job["results"][0]["state"], "pending reboot") << job.dump();
  EXPECT_EQ(job["results"][0]["pending"], true);
  json devices = json::parse(Api().Get("/api/devices")->body);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["location"], "Hall A");  // what the device reports until it reboots
  EXPECT_EQ(devices[0]["pending"], json::parse(R"([{"field":"location","to":"Dock 3"}])"));

  // The same changes once more, now with a reboot. The device starts with the new file and can be
  // read again, so the state goes from "pending reboot" to "verified" and the pending entry
  // disappears.
  job = WaitJob(
      Start("/api/set", {{"targets", {"127.0.17.1"}}, {"changes", changes}, {"reboot", true}}));
  EXPECT_EQ(job["results"][0]["state"], "verified") << job.dump();
  devices = json::parse(Api().Get("/api/devices")->body);
  EXPECT_EQ(devices[0]["location"], "Dock 3");  // read after the job's reboot
  EXPECT_TRUE(devices[0]["pending"].empty());
}

TEST_F(DashboardApi, TheImportTakesTheDashboardsExportAndMatchesRowsAsKvrctlDoes) {
  SimProcess& first = Sim("127.0.17.1", {"--location", "Hall A", "--mac", "02:5E:91:00:17:01"});
  // A clone of the first device's MAC at a higher address.
  SimProcess& clone = Sim("127.0.17.2", {"--mac", "02:5E:91:00:17:01"});
  WaitJob(Start("/api/scan", {{"ranges", {"127.0.17.1-127.0.17.2"}}}));
  // The page's "Export CSV", as the server writes it.
  auto exported =
      Api().Post("/api/devices/csv", json{{"targets", {"127.0.17.1", "127.0.17.2"}}}.dump(),
                 "application/json");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  const std::string csv = exported->body;
  ASSERT_NE(csv.find(",online,last_seen\r\n"), std::string::npos) << csv;
  auto res = Api().Post("/api/import/preview", json{{"csv", csv}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json preview = json::parse(res->body)["rows"];
  ASSERT_EQ(preview.size(), 2u);
  // These rows carry the address beside the MAC, so each finds its own device although both report
  // the same MAC. The columns that cannot be set, such as last_seen, do not stand in the way
  // either.
  for (const auto& row : preview) {
    EXPECT_EQ(row["ok"], true) << row.dump();
    EXPECT_TRUE(row["changes"].empty()) << row.dump();
  }
  json job = WaitJob(Start("/api/import", {{"csv", csv}}));
  EXPECT_EQ(job["state"], "done") << job.dump();
  // "unchanged" is a good result of its own: the job is done and no file was sent, as the missing
  // headers in the journal confirm.
  for (const auto& r : job["results"]) EXPECT_EQ(r["state"], "unchanged") << job.dump();
  EXPECT_EQ(first.Journal().find("# header"), std::string::npos) << first.Journal();

  // A row by MAC alone: two devices report it, so it goes to neither.
  const std::string by_mac = "mac,location\n02:5E:91:00:17:01,Stolen\n";
  res = Api().Post("/api/import/preview", json{{"csv", by_mac}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json rows = json::parse(res->body)["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ok"], false);
  // The message names both addresses, so the user can see which devices share the MAC and add an
  // address column to the table.
  EXPECT_NE(rows[0]["error"].get<std::string>().find("is reported by 127.0.17.1 and 127.0.17.2"),
            std::string::npos)
      << rows.dump();
  res = Api().Post("/api/import", json{{"csv", by_mac}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first.Journal().find("# header"), std::string::npos) << first.Journal();
  EXPECT_EQ(clone.Journal().find("# header"), std::string::npos) << clone.Journal();
}

// Counts the file headers in a device's journal, one for each file that was announced to it. The
// campaign test uses it as the number of images sent and compares it after each step.
size_t Headers(const SimProcess& sim) {
  size_t n = 0;
  const std::string journal = sim.Journal();
  for (size_t at = journal.find("# header"); at != std::string::npos;
       at = journal.find("# header", at + 1)) {
    ++n;
  }
  return n;
}

// The campaign rules of kvrctl firmware: the models the image is for, the version it carries, the
// explicit word for a mixed fleet, per-device results with a tally, and the failed ones again.
TEST_F(DashboardApi, FirmwareCampaignsKeepImagesOffTheModelsTheyAreNotFor) {
  SimProcess& m410 = Sim("127.0.17.1", {"--reboot-ms", "300"});
  SimProcess& m430 =
      Sim("127.0.17.2", {"--model", "0xB2", "--mac", "02:5E:91:C3:62:02", "--reboot-ms", "300"});
  const std::string image(1500, '\x42');
  auto post = [&](const std::string& targets,
                  const std::vector<std::pair<std::string, std::string>>& parts) {
    httplib::MultipartFormDataItems items{{"image", image, "fw.bin", "application/octet-stream"}};
    // An empty text leaves the part out altogether. A retry needs that, as its targets come from
    // the earlier job.
    if (!targets.empty()) items.push_back({"targets", targets, "targets.json", "application/json"});
    for (const auto& [name, value] : parts) items.push_back({name, value, "", ""});
    auto res = Api().Post("/api/firmware", items);
    EXPECT_TRUE(res);
    // A missing answer gives status 0 and a null body, so the comparison that follows fails in the
    // usual way.
    return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false))
               : std::make_pair(0, json());
  };
  const std::string both = R"(["127.0.17.1","127.0.17.2"])";

  // Two models and no word on which the image is for: refused, nothing sent.
  auto [status, body] = post(both, {});
  EXPECT_EQ(status, 400) << body.dump();
  EXPECT_EQ(body.value("error", ""),
            "the targets are of 2 models (kVR-M410: 1, kVR-M430: 1); say which the image is for "
            "with for_models, or any_model; nothing sent");
  EXPECT_EQ(Headers(m410) + Headers(m430), 0u);

  // Refusals of what the user says, before anything is sent.
  struct Case {
    std::vector<std::pair<std::string, std::string>> parts;
    int status;
    std::string error;
  };
  // A valid target list goes with each, so the error has to come from the extra parts. A wrong
  // number is told apart from an unknown one: "x1" is a bad request with 400, while 99999 is well
  // formed but not kept and gives 404.
  for (const Case& c : std::vector<Case>{
           {{{"for_models", "kVR-M999"}}, 400, "for_models: \"kVR-M999\" names no model"},
           {{{"version", "2"}}, 400, "version: expected MAJOR.MINOR, e.g. 2.1 (got \"2\")"},
           {{{"force", "yes"}}, 400, "force: must be true or false"},
           {{{"for_models", "kVR-M410"}, {"any_model", "true"}},
            400,
            "any_model and for_models exclude each other"},
           {{{"retry_failed", "x1"}},
            400,
            "retry_failed: give the number of an earlier firmware job"},
           {{{"retry_failed", "99999"}}, 404, "retry_failed: no job 99999 is kept"},
       }) {
    const auto [s, b] = post(both, c.parts);
    EXPECT_EQ(s, c.status) << c.parts[0].first;
    EXPECT_EQ(b.value("error", ""), c.error);
  }
  EXPECT_EQ(Headers(m410) + Headers(m430), 0u);

  // For one model: the other is refused per device, and the tally closes the job.
  std::tie(status, body) = post(both, {{"for_models", "kVR-M410"}});
  ASSERT_EQ(status, 202) << body.dump();
  json job = WaitJob(body["job"].get<uint64_t>());
  // One device refused is enough to make the job fail, although the other took its image. The
  // details are in the rows and the tally.
  EXPECT_EQ(job["state"], "failed");
  ASSERT_EQ(job["results"].size(), 2u) << job.dump();
  // Ordered by address first, so that the checks do not depend on which device finished first.
  json by_address;
  for (const auto& r : job["results"]) by_address[r["address"].get<std::string>()] = r;
  EXPECT_EQ(by_address["127.0.17.1"]["state"], "version unchanged");  // the simulator keeps it
  EXPECT_EQ(by_address["127.0.17.1"]["ok"], true);
  EXPECT_NE(by_address["127.0.17.1"].value("warning", "").find("the version it had before"),
            std::string::npos)
      << job.dump();
  EXPECT_EQ(by_address["127.0.17.2"]["state"], "failed");
  EXPECT_EQ(by_address["127.0.17.2"]["error"],
            "image is for kVR-M410; 127.0.17.2 is kVR-M430; nothing sent");
  // All four outcomes are listed, those with nothing in them as 0. The summary for people leaves
  // the zeros out.
  EXPECT_EQ(job["tally"], json::parse(R"({"updated": 0, "up to date": 0,
                                          "version unchanged": 1, "failed": 1})"));
  EXPECT_EQ(job["summary"], "1 version unchanged, 1 failed");
  EXPECT_EQ(Headers(m410), 1u);
  EXPECT_EQ(Headers(m430), 0u);
  // Kept apart because `job` is about to be overwritten and the retry needs the number of this
  // run.
  const uint64_t first_run = job["id"].get<uint64_t>();

  // The failed one again, by the job's number: one model, so no more words are needed.
  std::tie(status, body) = post("", {{"retry_failed", std::to_string(first_run)}});
  ASSERT_EQ(status, 202) << body.dump();
  job = WaitJob(body["job"].get<uint64_t>());
  ASSERT_EQ(job["results"].size(), 1u) << job.dump();
  EXPECT_EQ(job["results"][0]["address"], "127.0.17.2");
  // The device refused before is accepted now without for_models, so the retry takes the failed
  // targets from the earlier job but not its word on models.
  EXPECT_EQ(job["results"][0]["ok"], true) << job.dump();
  EXPECT_EQ(Headers(m430), 1u);
  // A job with nothing failed, or one of another operation, has nothing to retry.
  std::tie(status, body) = post("", {{"retry_failed", std::to_string(job["id"].get<uint64_t>())}});
  EXPECT_EQ(status, 400);
  EXPECT_NE(body.value("error", "").find("no target failed"), std::string::npos) << body.dump();

  // Already at the image's version: left alone, unless forced.
  std::tie(status, body) = post(R"(["127.0.17.1"])", {{"version", "1.7"}});
  // The simulator starts as version 1.7, which is what the image is said to carry. The device is
  // reported as up to date and its header count stays at 1; with "force" the image goes out again
  // and the count rises to 2.
  ASSERT_EQ(status, 202) << body.dump();
  job = WaitJob(body["job"].get<uint64_t>());
  EXPECT_EQ(job["results"][0]["state"], "up to date") << job.dump();
  EXPECT_EQ(job["summary"], "1 up to date");
  EXPECT_EQ(Headers(m410), 1u);
  std::tie(status, body) = post(R"(["127.0.17.1"])", {{"version", "1.7"}, {"force", "true"}});
  ASSERT_EQ(status, 202) << body.dump();
  WaitJob(body["job"].get<uint64_t>());
  EXPECT_EQ(Headers(m410), 2u);

  // A mixed fleet the user vouches for.
  std::tie(status, body) = post(both, {{"any_model", "true"}, {"parallel", "2"}});
  ASSERT_EQ(status, 202) << body.dump();
  job = WaitJob(body["job"].get<uint64_t>());
  // With any_model both devices take the image. The simulators keep their version after the
  // reboot, so this is the good outcome here and not "updated".
  EXPECT_EQ(job["summary"], "2 version unchanged") << job.dump();
  EXPECT_EQ(Headers(m410), 3u);
  EXPECT_EQ(Headers(m430), 2u);
}

// --- restore ---------------------------------------------------------------------------------

// The variable set for a test's span, as it was afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // An optional keeps "not set" apart from "set to nothing", so the destructor can remove a
    // variable that was not there before. The name is kept as a pointer and has to outlive this
    // object, as a literal does.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A replacement board in the table gets a dead board's settings from its recorded history: a
// preview of what differs first (a past point gives that time's values), then the job, which
// changes nothing else; the replacement takes the name and tags and the dead one is marked
// replaced. The key sent with the request reaches the device and not the store.
TEST_F(DashboardApi, RestoreGivesAReplacementTheDeadBoardsSettingsAfterAPreview) {
  if (Env("KVRCTL_EMULATOR") != nullptr) {
    GTEST_SKIP() << "kvrctl.exe keeps its site store in the wine prefix";
  }
  ScopedEnv config("XDG_CONFIG_HOME", dir_ + "/config");  // where kvrctl serve has it too
  // Asked after the variable has been set, since the default path follows from it. Asked earlier,
  // it could point to the store of whoever runs the tests.
  const auto path = inventory::DefaultStorePath();
  ASSERT_TRUE(path);
  const std::string old_mac = "02:5E:91:17:00:41", new_mac = "02:5E:91:17:00:42";
  constexpr const char* kTypedKey = "StaKey-Rq5518";
  std::string first_time;
  {
    // The store reads the time through the lambda, which refers to this variable. Adding 60000
    // later moves the second recording on by one minute, which gives the history two distinct
    // points. The block around it closes the store before the server is asked to use it.
    int64_t now = 1798800000000;
    inventory::SiteStore store(*path, [&] { return now; });
    const auto site = store.AddSite("Plant", {"127.0.17.0/24"}, std::nullopt, "");
    LinkFields dead;
    dead.address = {127, 0, 17, 41};
    dead.mac = {0x02, 0x5E, 0x91, 0x17, 0x00, 0x41};
    dead.location = "Pump room";
    dead.ap_key_type = 2;
    dead.ap_key = "ApKey-Old01";
    // Refers to `dead`, so each call records the fields as they are at that moment: the same
    // device twice, with changes in between.
    auto record = [&] {
      fleet::Job seen;
      seen.address = 0x7F001129;
      seen.link = ParseLinkReply(BuildLinkReply(dead));
      const int64_t job = store.StartJob(site.id, "info", json::array(), json::object());
      store.RecordResult(site.id, job, seen, "info");
      store.FinishJob(job, "done");
    };
    record();
    // The moment of the first recording, kept as text so that it can be put behind the @ sign of a
    // restore source.
    first_time = fleet::UtcText(now);
    now += 60000;
    dead.location = "Dock 3";
    dead.modbus_port = 1502;
    record();
    store.NameDevice(site.id, old_mac, "Pump", {"water", "north"});
  }

  SimProcess& board =
      Sim("127.0.17.42", {"--mac", new_mac, "--location", "factory", "--reboot-ms", "300"});
  ASSERT_EQ(WaitJob(Start("/api/scan", {{"ranges", {"127.0.17.42"}}}))["state"], "done");
  // The board's row without the fields that change by themselves, such as the signal strength and
  // the last time seen. What remains can be compared as a whole before and after. A board that is
  // missing gives null.
  auto row = [&]() -> json {
    auto res = Api().Get("/api/devices");
    if (!res || res->status != 200) return nullptr;
    const json all = json::parse(res->body, nullptr, false);
    const json& devices = all.is_object() && all.contains("devices") ? all["devices"] : all;
    for (const json& d : devices) {
      if (d.value("address", "") == "127.0.17.42") {
        json kept = d;
        for (const char* volatile_key : {"last_seen", "online", "busy", "pending", "rssi_dbm"}) {
          kept.erase(volatile_key);
        }
        return kept;
      }
    }
    return nullptr;
  };
  const json before = row();
  ASSERT_TRUE(before.is_object()) << "the board is not in the table";

  auto post = [&](const json& body) {
    return Api().Post("/api/restore", body.dump(), "application/json");
  };
  // The latest point: both later changes; the keys the store never had are left alone, and said.
  auto latest = post({{"from", old_mac}, {"to", "127.0.17.42"}, {"preview", true}});
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->status, 200) << latest->body;
  const json preview = json::parse(latest->body);
  // The port and the location differ between the board and the dead device's latest record, and
  // both are listed with the board's own value as "from".
  EXPECT_EQ(preview["changes"], json::parse(R"([
    {"field": "modbus_port", "from": "502", "to": "1502"},
    {"field": "location", "from": "factory", "to": "Dock 3"}])"));
  EXPECT_EQ(preview["replaces"], true);
  EXPECT_EQ(preview["from"]["name"], "Pump");
  EXPECT_EQ(preview["to"]["mac"], new_mac);
  ASSERT_FALSE(preview["left_alone"].empty());
  // The request gave no web key and the record has none, so the board's own stays; the preview
  // says so instead of passing over it.
  EXPECT_EQ(preview["left_alone"].back(), "web_key: left as it is (no key given)");

  // A point in the past: that time's value, not the latest.
  const std::string from = old_mac + "@" + first_time;
  auto past = post({{"from", from}, {"to", "127.0.17.42"}, {"preview", true}});
  ASSERT_TRUE(past);
  ASSERT_EQ(past->status, 200) << past->body;
  // At the first point the port did not yet differ from the board's, so the location of that time
  // is the whole difference.
  EXPECT_EQ(json::parse(past->body)["changes"],
            json::parse(R"([{"field": "location", "from": "factory", "to": "Pump room"}])"));
  EXPECT_EQ(row(), before);  // a preview sends nothing

  // Refusals send nothing.
  for (const json& bad : {json{{"from", old_mac + "@noon"}, {"to", "127.0.17.42"}},
                          json{{"from", old_mac}, {"to", "127.0.17.99"}},
                          json{{"from", "02:5E:91:17:00:77"}, {"to", "127.0.17.42"}},
                          json{{"from", old_mac}, {"to", "127.0.17.42"}, {"sta_key", 5}}}) {
    // A time that cannot be read, a target that is not in the table, a MAC without a record and a
    // key that is no text: each is refused before a job is made.
    auto res = post(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad.dump() << " " << res->body;
  }

  const json job = WaitJob(
      Start("/api/restore",
            {{"from", from}, {"to", "127.0.17.42"}, {"sta_key", kTypedKey}, {"reboot", true}}));
  ASSERT_EQ(job["state"], "done") << job.dump(2);
  EXPECT_EQ(job["operation"], "restore");
  ASSERT_EQ(job["results"].size(), 1u);
  EXPECT_EQ(job["results"][0]["state"], "verified") << job.dump(2);
  // The job may carry other notes too, so the one about the exchange is searched for and its
  // position left open.
  bool told = false;
  for (const auto& n : job["notes"]) {
    told = told || n == new_mac + " took the place of " + old_mac + " at Plant";
  }
  EXPECT_TRUE(told) << job.dump(2);
  // The older value, and nothing else of the record changed.
  json expected = before;
  // Everything except the location must be as before. The port 1502 belongs to the later point and
  // must not have come along with the older one.
  expected["location"] = "Pump room";
  EXPECT_EQ(row(), expected);
  const auto sta_key = board.FlashFile("/local/sta_key.cfg");
  ASSERT_TRUE(sta_key);
  EXPECT_NE(std::string(sta_key->begin(), sta_key->end()).find(kTypedKey), std::string::npos);
  const auto ap_key = board.FlashFile("/local/ap_key.cfg");
  ASSERT_TRUE(ap_key);
  // The dead board's access point key was another one, yet the replacement still has the key it
  // was started with: a key that is not given is not touched.
  EXPECT_NE(std::string(ap_key->begin(), ap_key->end()).find(kApSecret), std::string::npos);

  // Opened a second time here, beside the server's own use, to read what was really written. The
  // replacement must have an entry of its own now, and the dead board's entry stays and points to
  // it.
  inventory::SiteStore store(*path);
  const auto site = store.FindSite("Plant");
  ASSERT_TRUE(site);
  std::map<std::string, inventory::SiteDevice> by_mac;
  for (const auto& d : store.Devices(site->id)) by_mac[d.mac] = d;
  ASSERT_TRUE(by_mac.count(old_mac) && by_mac.count(new_mac));
  EXPECT_EQ(by_mac[old_mac].replaced_by, new_mac);
  EXPECT_EQ(by_mac[new_mac].name, "Pump");
  EXPECT_EQ(by_mac[new_mac].tags, (std::vector<std::string>{"water", "north"}));
  // The write-ahead log is searched too, because recent writes can stand there before they reach
  // the database file. A file that is not there reads as empty.
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::path file = *path;
    file += suffix;
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kTypedKey), std::string::npos) << file;
  }
  EXPECT_EQ(Log().find(kTypedKey), std::string::npos);
}

}  // namespace
}  // namespace kvr::testing
