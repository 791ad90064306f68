// The dashboard's site memory, with `kvrctl serve` as a program against forty simulated devices on
// 127.0.34.x: a site's jobs, names and expected set survive a restart of serve, a device taken
// away shows as missing in the API and in kvrctl, names and tags are checked before they are kept,
// and serve killed (SIGKILL) while it records leaves a database that opens and holds every result
// the API had shown.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/sqlite_db.h"
#include "inventory/store_file.h"
#include "tests/kvrctl/run_process.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"

namespace kvr::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs `kvrctl serve` and the simulated devices as separate processes and checks what is
// remembered through the HTTP API, through kvrctl commands and, after a kill, in the SQLite file
// itself. The fixture gives serve and kvrctl one temporary configuration folder, so both work on
// the same store. A test starts the simulators, adds the site and then calls StartServe, which
// fills in the port and token that the HTTP helpers need. Start returns a job's id and WaitJob
// polls that job until it is no longer running.
constexpr int kDevices = 40;
// Has to cover exactly the kDevices addresses that AddressOf gives, because the tests expect one
// scan result for each device.
constexpr const char* kRange = "127.0.34.1-40";

// Gives two uppercase digits, such as "0D" for 13 and "28" for 40. Only the low eight bits of n
// are used.
std::string Hex2(int n) {
  static const char* digits = "0123456789ABCDEF";
  return std::string{digits[(n >> 4) & 15], digits[n & 15]};
}
// The spelling matters as well as the value: these texts are keys for the rows of the API and are
// compared with its output as they stand.
std::string MacOf(int n) {
  return "02:5E:91:34:00:" + Hex2(n);
}
std::string AddressOf(int n) {
  return "127.0.34." + std::to_string(n);
}

// The processes and the folder belong to the fixture, so TearDown also clears them away when an
// ASSERT ends a test early.
class DashboardSite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "KVR_SIM is not set";
    std::string dir = (std::filesystem::temp_directory_path() / "kvr-dash-site-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    // An empty text stands for a variable that was not set, and TearDown then removes it. The
    // value is copied because the setenv below may invalidate the pointer.
    saved_config_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    // The kvrctl commands the test runs keep their store where serve keeps its own.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", Config().c_str(), 1), 0);
    ASSERT_EQ(::setenv("KVRCTL_TEST_PAUSE_DIVISOR", "10", 1), 0);
  }
  void TearDown() override {
    // serve talks to the simulators and writes to the folder, so it is let go first and the folder
    // is removed last.
    serve_.reset();
    sims_.clear();
    ::unsetenv("KVRCTL_TEST_PAUSE_DIVISOR");
    if (saved_config_.empty()) {
      ::unsetenv("XDG_CONFIG_HOME");
    } else {
      ::setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
    }
    std::error_code ec;
    // dir_ is still empty when SetUp ended before making the folder, as it does without KVR_SIM.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string Config() const { return (dir_ / "config").string(); }
  // The test that kills serve opens this file directly, so the path has to follow the place where
  // kvrctl keeps its store under the configuration folder.
  std::filesystem::path Db() const { return dir_ / "config" / "kvr" / inventory::kStoreFileName; }

  // Starts one process for each device, with its own address, MAC and location, and passes the
  // extra arguments to all of them.
  void Sims(const std::vector<std::string>& extra = {}) {
    for (int n = 1; n <= kDevices; ++n) {
      std::vector<std::string> args = {"--mac", MacOf(n), "--location",
                                       "Hall " + std::to_string(n)};
      args.insert(args.end(), extra.begin(), extra.end());
      sims_[n] = std::make_unique<SimProcess>(AddressOf(n), args);
      ASSERT_TRUE(sims_[n]->Started()) << sims_[n]->Output();
    }
  }

  ProcessResult Kvrctl(std::vector<std::string> args) {
    // The command may consist of several words, so it is inserted as a list in front of the
    // arguments.
    const auto command = KvrctlCommand(KVRCTL_PATH);
    args.insert(args.begin(), command.begin(), command.end());
    return RunProcess(args, {}, 90000);
  }

  // `kvrctl serve` on a free loopback port; its address line gives the port and the token.
  void StartServe(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = KvrctlCommand(KVRCTL_PATH);
    // Port 0 lets the system choose a free port, which is known only from the address line that
    // serve prints.
    args.insert(args.end(), {"serve", "--listen", "127.0.0.1:0", "--timeout-ms", "500", "-q"});
    args.insert(args.end(), extra.begin(), extra.end());
    // Output and errors are kept apart, so the search for the address line sees only the standard
    // output, and the errors can be shown when it fails.
    serve_ = std::make_unique<ChildProcess>(
        ChildOptions{.args = args,
                     .env = {"XDG_CONFIG_HOME=" + Config(), "KVRCTL_TEST_PAUSE_DIVISOR=10"},
                     .merge_output = false});
    ASSERT_TRUE(serve_->Started()) << serve_->Problem();
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    std::string url;
    ASSERT_TRUE(WaitUntil(
        [&] {
          // The output grows while serve starts, so each poll reads it again from the beginning.
          std::istringstream out(serve_->Output());
          for (std::string line; std::getline(out, line);) {
            if (line.rfind(kPrefix, 0) == 0) url = line;
          }
          // The wait also ends when serve has exited, so a failed start is reported at once and
          // not after a minute. The check for an empty address then tells the two cases apart.
          return !url.empty() || !serve_->Running();
        },
        60000));
    ASSERT_FALSE(url.empty()) << serve_->Errors();
    // stoi stops at the first character that is no digit: from "41234/#token=..." it takes 41234.
    port_ = static_cast<uint16_t>(std::stoi(url.substr(kPrefix.size())));
    // The marker "/#token=" is 8 characters long, and the token is everything after it.
    token_ = url.substr(url.find("/#token=") + 8);
    ASSERT_EQ(token_.size(), 64u) << url;
  }
  void StopServe() {
    ::kill(serve_->Pid(), SIGINT);
    ASSERT_TRUE(serve_->Wait(20000)) << "serve did not stop";
    EXPECT_EQ(serve_->ExitStatus(), 0) << serve_->Errors();
    // A complaint about the site store fails the test here even if serve ended with status 0.
    EXPECT_EQ(serve_->Errors().find("site store"), std::string::npos) << serve_->Errors();
  }

  // Makes a new client for each call, with the port and token of the serve started last. A client
  // kept across a restart would still use the old ones.
  httplib::Client Api() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(30, 0);
    c.set_bearer_token_auth(token_);
    return c;
  }
  // The status and the body as JSON.
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const json& body = nullptr) {
    httplib::Client c = Api();
    // Anything other than GET and PUT is sent as POST. A GET ignores the body.
    httplib::Result res = method == "GET"   ? c.Get(path)
                          : method == "PUT" ? c.Put(path, body.dump(), "application/json")
                                            : c.Post(path, body.dump(), "application/json");
    // Without an answer the failure is recorded and status 0 returned, so the caller's own
    // comparison fails instead of reading a missing response.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {0, nullptr};
    }
    // With exceptions turned off, a body that is not JSON gives a discarded value and does not
    // throw.
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  uint64_t Start(const std::string& path, const json& body) {
    const auto [status, j] = Call("POST", path, body);
    EXPECT_EQ(status, 202) << j.dump();
    // Returns 0 when the answer names no job; the failed status check above has then usually said
    // why.
    return j.is_object() && j.contains("job") ? j["job"].get<uint64_t>() : 0;
  }
  json WaitJob(uint64_t id, int timeout_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    json j;
    while (std::chrono::steady_clock::now() < deadline) {
      auto [status, body] = Call("GET", "/api/jobs/" + std::to_string(id));
      if (status == 200) {
        j = body;
        // Any state but "running" ends the wait, be it done, failed or interrupted, so callers
        // have to check which one they got. After the time limit the last answer seen is returned
        // together with a recorded failure.
        if (j["state"] != "running") return j;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << id << " still running: " << j.dump();
    return j;
  }
  std::map<std::string, json> DevicesByMac() {
    std::map<std::string, json> out;
    const auto [status, rows] = Call("GET", "/api/devices");
    EXPECT_EQ(status, 200);
    // Two rows with the same MAC would fall together here, so the size of the map counts different
    // devices.
    for (const json& r : rows) out[r["mac"].get<std::string>()] = r;
    return out;
  }

  std::filesystem::path dir_;
  std::string saved_config_;
  // Keyed by device number, so that a test can take a single device away.
  std::map<int, std::unique_ptr<SimProcess>> sims_;
  std::unique_ptr<ChildProcess> serve_;
  // Set by StartServe, like the token, and valid only for that run of serve.
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(DashboardSite, ASiteSurvivesARestartWithItsJobsNamesAndExpectedSet) {
  Sims();
  // The site has to exist before serve starts, since --site names it.
  const auto added = Kvrctl({"site", "add", "Lab", "--range", kRange});
  ASSERT_EQ(added.exit_status, 0) << added.err;

  StartServe({"--site", "Lab"});
  {
    const auto [status, sites] = Call("GET", "/api/sites");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(sites["current"], "Lab");
    ASSERT_EQ(sites["sites"].size(), 1u);
    EXPECT_EQ(sites["sites"][0]["ranges"], json::array({kRange}));
  }
  const uint64_t scan = Start("/api/scan", {{"ranges", {kRange}}});
  const json scanned = WaitJob(scan);
  ASSERT_EQ(scanned["state"], "done") << scanned.dump();
  ASSERT_EQ(scanned["results"].size(), static_cast<size_t>(kDevices));

  // The expected set from kvrctl while serve runs on the same store.
  std::vector<std::string> expect = {"site", "expect", "Lab"};
  for (int n = 1; n <= kDevices; ++n) expect.push_back(MacOf(n));
  const auto expected = Kvrctl(expect);
  ASSERT_EQ(expected.exit_status, 0) << expected.err;

  // Names and tags: kept, and checked first.
  {
    const auto [status, label] = Call("PUT", "/api/devices/" + MacOf(7) + "/label",
                                      {{"name", "Pump room"}, {"tags", {"water", "north"}}});
    EXPECT_EQ(status, 200) << label.dump();
    struct Refused {
      std::string mac;
      json body;
      int status;
    };
    // Each row breaks one rule: a name of 65 characters, a line break, an empty tag, a tag that is
    // a number, missing tags, and a key that is not allowed. The last row's MAC has five groups
    // instead of six, so it names no device and gets 404 and not 400.
    const std::vector<Refused> refused = {
        {MacOf(8), {{"name", std::string(65, 'x')}, {"tags", json::array()}}, 400},
        {MacOf(8), {{"name", "a\nb"}, {"tags", json::array()}}, 400},
        {MacOf(8), {{"name", "ok"}, {"tags", {""}}}, 400},
        {MacOf(8), {{"name", "ok"}, {"tags", {1}}}, 400},
        {MacOf(8), {{"name", "ok"}}, 400},
        {MacOf(8), {{"name", "ok"}, {"tags", json::array()}, {"expected", true}}, 400},
        {"02:5E:91:34:00", {{"name", "ok"}, {"tags", json::array()}}, 404},
    };
    for (const Refused& r : refused) {
      const auto [got, body] = Call("PUT", "/api/devices/" + r.mac + "/label", r.body);
      EXPECT_EQ(got, r.status) << r.body.dump() << " " << body.dump();
    }
    // Several refused requests carried the valid name "ok". The name is still empty, so nothing of
    // a refused request was kept.
    EXPECT_EQ(DevicesByMac()[MacOf(8)]["name"], "");
  }
  // A second job, over three devices only, so that after the restart its results can be told from
  // those of the scan.
  const uint64_t locate =
      Start("/api/locate", {{"targets", {AddressOf(1), AddressOf(2), AddressOf(3)}}});
  const json located_now = WaitJob(locate);
  ASSERT_EQ(located_now["state"], "done");
  EXPECT_EQ(located_now["notes"], json::array()) << "the store did not record";
  {
    auto rows = DevicesByMac();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kDevices));
    EXPECT_EQ(rows[MacOf(7)]["name"], "Pump room");
    EXPECT_EQ(rows[MacOf(7)]["tags"], json::array({"water", "north"}));
    EXPECT_EQ(rows[MacOf(7)]["expected"], true);
    EXPECT_EQ(rows[MacOf(7)]["missing"], false);
    EXPECT_EQ(rows[MacOf(7)]["live"], true);
  }
  StopServe();

  // Started again without --site: the site chosen last, its jobs, names and expected set.
  StartServe();
  {
    const auto [status, sites] = Call("GET", "/api/sites");
    EXPECT_EQ(sites["current"], "Lab");
    const auto [jobs_status, jobs] = Call("GET", "/api/jobs");
    ASSERT_EQ(jobs_status, 200);
    std::map<uint64_t, json> by_id;
    for (const json& j : jobs) by_id[j["id"].get<uint64_t>()] = j;
    // Checked before the map is indexed, because operator[] would add an empty entry for a job
    // that is not there.
    ASSERT_TRUE(by_id.count(scan)) << jobs.dump();
    ASSERT_TRUE(by_id.count(locate)) << jobs.dump();
    EXPECT_EQ(by_id[scan]["operation"], "scan");
    EXPECT_EQ(by_id[scan]["state"], "done");
    EXPECT_EQ(by_id[locate]["state"], "done");
    EXPECT_EQ(by_id[locate]["targets"], 3);
    // kvrctl's own job (the expected set takes none; a scan would) is not the page's.
    const json located = WaitJob(locate);
    ASSERT_EQ(located["results"].size(), 3u);
    // A set, because the order of the results is not part of what is tested.
    std::set<std::string> addresses;
    for (const json& r : located["results"]) addresses.insert(r["address"]);
    EXPECT_EQ(addresses, (std::set<std::string>{AddressOf(1), AddressOf(2), AddressOf(3)}));
    EXPECT_EQ(WaitJob(scan)["results"].size(), static_cast<size_t>(kDevices));

    auto rows = DevicesByMac();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kDevices));
    for (const auto& [mac, row] : rows) {
      EXPECT_EQ(row["expected"], true) << mac;
      // The rows come from the store, and this run of serve has not seen a device yet. After the
      // scan below, live becomes true for those it finds.
      EXPECT_EQ(row["live"], false) << mac;
      EXPECT_EQ(row["missing"], false) << mac;  // the last scan found every one
      EXPECT_TRUE(row["last_seen"].is_string()) << mac;
    }
    EXPECT_EQ(rows[MacOf(7)]["name"], "Pump room");
    EXPECT_EQ(rows[MacOf(7)]["address"], AddressOf(7));
    // The location is what the simulator was started with, while the name was given through the
    // API; both are kept side by side.
    EXPECT_EQ(rows[MacOf(7)]["location"], "Hall 7");
  }

  // Device 13 is taken away; the next scan of the site does not find it.
  sims_.erase(13);
  const json rescanned = WaitJob(Start("/api/scan", {{"ranges", {kRange}}}));
  ASSERT_EQ(rescanned["state"], "done");
  EXPECT_EQ(rescanned["results"].size(), static_cast<size_t>(kDevices - 1));
  {
    auto rows = DevicesByMac();
    // The site still lists forty devices: one that is not found stays as a missing row and does
    // not disappear.
    ASSERT_EQ(rows.size(), static_cast<size_t>(kDevices));
    size_t missing = 0;
    for (const auto& [mac, row] : rows) missing += row["missing"].get<bool>() ? 1 : 0;
    EXPECT_EQ(missing, 1u);
    const json& gone = rows[MacOf(13)];
    EXPECT_EQ(gone["missing"], true);
    EXPECT_EQ(gone["live"], false);
    EXPECT_EQ(gone["online"], false);
    EXPECT_TRUE(gone["last_seen"].is_string());
    EXPECT_EQ(rows[MacOf(12)]["live"], true);
  }
  // And in kvrctl, from the dashboard's scan and from its own.
  const auto shown = Kvrctl({"site", "show", "Lab", "--json"});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  const json site = json::parse(shown.out);
  EXPECT_EQ(site["expected"], kDevices);
  EXPECT_EQ(site["missing"], 1);
  for (const json& d : site["devices"]) {
    EXPECT_EQ(d["state"], d["mac"] == MacOf(13) ? "missing" : "found") << d.dump();
  }
  const auto scanned_by_kvrctl = Kvrctl({"scan", "--site", "Lab", "-q"});
  // The scan itself works, but a missing expected device makes kvrctl exit with 1. Device 13 was
  // given no name, so the message calls it by its location, "Hall 13".
  EXPECT_EQ(scanned_by_kvrctl.exit_status, 1);
  EXPECT_NE(scanned_by_kvrctl.err.find("39 of 40 expected devices found; missing: Hall 13 (" +
                                       MacOf(13) + ")"),
            std::string::npos)
      << scanned_by_kvrctl.err;

  // The device's history, as kvrctl history --json gives it.
  const auto [history_status, history] = Call("GET", "/api/devices/" + MacOf(7) + "/history");
  ASSERT_EQ(history_status, 200);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["what"], "first seen");
  EXPECT_EQ(history[0]["to"], AddressOf(7));
  EXPECT_EQ(history[0]["site"], "Lab");
  // The entry points to the dashboard's first scan, whose id is still the same after the restart.
  EXPECT_EQ(history[0]["seen_by_job"], scan);

  // No site: rows without the site's data, and names cannot be given.
  EXPECT_EQ(Call("PUT", "/api/site", {{"name", "Nowhere"}}).first, 404);
  EXPECT_EQ(Call("PUT", "/api/site", {{"name", 3}}).first, 400);
  const auto [none_status, none] = Call("PUT", "/api/site", {{"name", nullptr}});
  ASSERT_EQ(none_status, 200);
  EXPECT_TRUE(none["current"].is_null());
  // Without a site only the devices found by the last scan remain, so the missing device 13 is
  // gone from the list: 40 - 1 = 39.
  EXPECT_EQ(DevicesByMac().size(), static_cast<size_t>(kDevices - 1));
  // The request is well formed, but with no site chosen there is nowhere to keep a name, hence
  // 409.
  EXPECT_EQ(
      Call("PUT", "/api/devices/" + MacOf(1) + "/label", {{"name", "x"}, {"tags", json::array()}})
          .first,
      409);
  StopServe();
  StartServe();
  // Having no site is remembered as a choice too: serve does not go back to Lab after the restart.
  EXPECT_TRUE(Call("GET", "/api/sites").second["current"].is_null());
}

// serve killed while a job records: the database opens, passes its integrity check, and holds
// every result the API had shown (a result is recorded before the job shows it). After a restart
// the job shows as interrupted.
TEST_F(DashboardSite, ServeKilledWhileRecordingLeavesEveryShownResult) {
  // Slower answers stretch the job so that the kill falls in the middle of it.
  Sims({"--delay-ms", "60"});
  ASSERT_EQ(Kvrctl({"site", "add", "Lab", "--range", kRange}).exit_status, 0);
  StartServe({"--site", "Lab"});
  json targets = json::array();
  for (int n = 1; n <= kDevices; ++n) targets.push_back(AddressOf(n));
  // With one device at a time the results arrive one after another, which leaves time to poll
  // between them.
  const uint64_t id = Start("/api/locate", {{"targets", targets}, {"parallel", 1}});
  std::set<std::string> shown;
  // Eight results give the later comparison something to check, while 32 devices are still to
  // come. The number of polls is limited so that a job that stalls cannot hang the test.
  for (int polls = 0; polls < 1200 && shown.size() < 8; ++polls) {
    const auto [status, job] = Call("GET", "/api/jobs/" + std::to_string(id));
    if (status == 200) {
      // Each poll returns the earlier results again; the set counts an address once.
      for (const json& r : job["results"]) shown.insert(r["address"]);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(serve_->Pid(), SIGKILL);
  ASSERT_TRUE(serve_->Wait(10000));
  ASSERT_GE(shown.size(), 8u);
  // If all forty had been shown, nothing would have been recording at the kill and the test would
  // prove nothing.
  ASSERT_LT(shown.size(), static_cast<size_t>(kDevices)) << "the job ended before the kill";

  {
    // The file is opened before serve starts again, so the check sees it as the kill left it and
    // not after a new run has worked on it.
    inventory::SqliteDb db(inventory::StorePathText(Db()), false);
    inventory::Statement check(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Text(0), "ok");
    inventory::Statement rows(db, "SELECT address FROM job_results WHERE job_id = ?1");
    rows.Bind(1, static_cast<int64_t>(id));
    std::set<std::string> kept;
    while (rows.Step()) kept.insert(rows.Text(0));
    // Compared in one direction only. The store may hold more than was shown, because a result is
    // recorded first and shown afterwards.
    for (const std::string& a : shown) EXPECT_TRUE(kept.count(a)) << a << " was shown and is gone";
  }

  StartServe();
  const json job = WaitJob(id);
  // The restarted serve does not resume the job; "interrupted" is an ended state, so WaitJob
  // returns.
  EXPECT_EQ(job["state"], "interrupted");
  // More results than were shown are allowed, since some may have been recorded after the last
  // poll.
  EXPECT_GE(job["results"].size(), shown.size());
  // The store is whole for kvrctl too.
  const auto listed = Kvrctl({"site", "show", "Lab", "--json"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
}

}  // namespace
}  // namespace kvr::testing
