// kvrctl's sites against simulated devices on 127.0.29.x: a site's expected set, scans that name
// the devices missing (and exit 1 for them), history of what jobs changed, and that no key a
// device holds or a job writes reaches the site store's files. Each case has a configuration
// directory of its own; kvrctl.exe under wine keeps its store in the prefix's %APPDATA%, named by
// KVRCTL_SITE_STORE, which each case starts without.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/kvrctl/run_process.h"
#include "tests/support/sim_process.h"

namespace kvr::testing {
namespace {

constexpr const char* kApKey = "ApKey-Hq7731";
constexpr const char* kStaKey = "StaKey-Jv2290";

std::string Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KvrctlSite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "KVR_SIM is not set";
    std::string dir = (std::filesystem::temp_directory_path() / "kvrctl-site-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    saved_config_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1), 0);
    ASSERT_EQ(::setenv("KVRCTL_TEST_PAUSE_DIVISOR", "10", 1), 0);
    RemoveStore();
  }
  void RemoveStore() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::path file = Db();
      file += suffix;
      std::filesystem::remove(file, ec);
    }
  }
  static bool Emulated() {
    const char* emulator = std::getenv("KVRCTL_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
  }
  void TearDown() override {
    sims_.clear();
    RemoveStore();
    ::unsetenv("KVRCTL_TEST_PAUSE_DIVISOR");
    if (saved_config_.empty()) {
      ::unsetenv("XDG_CONFIG_HOME");
    } else {
      ::setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Device `n` at 127.0.29.n, MAC 02:5E:91:29:00:0n, location "Hall n".
  SimProcess& Sim(int n) {
    const std::string last = std::to_string(n);
    sims_[n] = std::make_unique<SimProcess>(
        "127.0.29." + last,
        std::vector<std::string>{"--mac", "02:5E:91:29:00:0" + last, "--location", "Hall " + last,
                                 "--ap-key", kApKey, "--sta-key", kStaKey, "--reboot-ms", "300"});
    EXPECT_TRUE(sims_[n]->Started()) << sims_[n]->Output();
    return *sims_[n];
  }

  ProcessResult Kvrctl(std::vector<std::string> args, const std::string& stdin_text = {}) {
    const auto command = KvrctlCommand(KVRCTL_PATH);
    args.insert(args.begin(), command.begin(), command.end());
    return RunProcess(args, stdin_text, 90000);
  }

  std::filesystem::path Db() const {
    const char* other = std::getenv("KVRCTL_SITE_STORE");
    if (other != nullptr && *other != '\0') return other;
    return dir_ / "config" / "kvr" / "sites.db";
  }

  void AddPlant() {
    const auto added =
        Kvrctl({"site", "add", "Plant", "--range", "127.0.29.1-3", "--notes", "key at the gate"});
    ASSERT_EQ(added.exit_status, 0) << added.err;
  }

  std::filesystem::path dir_;
  std::string saved_config_;
  std::map<int, std::unique_ptr<SimProcess>> sims_;
};

TEST_F(KvrctlSite, ScansOfASiteNameTheExpectedDevicesThatAreMissing) {
  for (int n = 1; n <= 3; ++n) Sim(n);
  AddPlant();
  const auto expect = Kvrctl({"site", "expect", "Plant", "--from-scan", "-q"});
  ASSERT_EQ(expect.exit_status, 0) << expect.err;
  EXPECT_EQ(expect.out, "3 devices expected at Plant\n");

  // Without a range: the site's own.
  const auto all_there = Kvrctl({"scan", "--site", "Plant", "--json"});
  EXPECT_EQ(all_there.exit_status, 0) << all_there.err;
  EXPECT_NE(all_there.err.find("3 of 3 expected devices found\n"), std::string::npos)
      << all_there.err;
  EXPECT_EQ(nlohmann::json::parse(all_there.out).size(), 3u);

  // The user's name for a device goes before its location.
  EXPECT_EQ(Kvrctl({"site", "name", "Plant", "02:5e:91:29:00:03", "Pump room", "--tag", "water"})
                .exit_status,
            0);
  EXPECT_EQ(Kvrctl({"site", "name", "Plant", "02:5E:91", "Pump room"}).exit_status, 2);
  sims_.erase(2);
  sims_.erase(3);
  const auto gone = Kvrctl({"scan", "--site", "Plant", "-q"});
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_NE(gone.err.find("1 of 3 expected devices found; missing: Hall 2 (02:5E:91:29:00:02), "
                          "Pump room (02:5E:91:29:00:03)\n"),
            std::string::npos)
      << gone.err;
  Sim(3);
  const auto one_gone = Kvrctl({"scan", "--site", "Plant", "-q"});
  EXPECT_EQ(one_gone.exit_status, 1);
  EXPECT_NE(one_gone.err.find("2 of 3 expected devices found; missing: Hall 2 "
                              "(02:5E:91:29:00:02)\n"),
            std::string::npos)
      << one_gone.err;
  EXPECT_EQ(Kvrctl({"scan", "--site", "Plant", "-q", "--allow-missing"}).exit_status, 0);
  // A scan of part of the site counts the expected devices last seen there.
  const auto part = Kvrctl({"scan", "--site", "Plant", "127.0.29.1", "-q"});
  EXPECT_EQ(part.exit_status, 0) << part.err;
  EXPECT_NE(part.err.find("1 of 1 expected devices found\n"), std::string::npos) << part.err;
  // A job on every device of the site names the expected ones it could not reach too.
  const auto info = Kvrctl({"info", "--site", "Plant", "--json"});
  EXPECT_EQ(info.exit_status, 0) << info.err;
  EXPECT_EQ(nlohmann::json::parse(info.out).size(), 2u);
  EXPECT_NE(info.err.find("2 of 3 expected devices found; missing: Hall 2 (02:5E:91:29:00:02)"),
            std::string::npos)
      << info.err;

  const auto show = Kvrctl({"site", "show", "Plant", "--json"});
  ASSERT_EQ(show.exit_status, 0) << show.err;
  const auto j = nlohmann::json::parse(show.out);
  EXPECT_EQ(j["expected"], 3);
  EXPECT_EQ(j["found"], 2);
  EXPECT_EQ(j["missing"], 1);
  EXPECT_EQ(j["notes"], "key at the gate");
  ASSERT_EQ(j["devices"].size(), 3u);
  for (const auto& d : j["devices"]) {
    EXPECT_EQ(d["state"], d["mac"] == "02:5E:91:29:00:02" ? "missing" : "found") << d.dump();
    EXPECT_TRUE(d["last_seen"].is_string()) << d.dump();
    if (d["mac"] == "02:5E:91:29:00:03") {
      EXPECT_EQ(d["name"], "Pump room");
      EXPECT_EQ(d["tags"], nlohmann::json::array({"water"}));
    }
  }
  const auto text = Kvrctl({"site", "show", "Plant"});
  EXPECT_NE(text.out.find("expected 3, found 2, missing 1"), std::string::npos) << text.out;
  const auto list = Kvrctl({"site", "list"});
  EXPECT_NE(list.out.find("Plant  127.0.29.1-3  3 devices, 3 expected"), std::string::npos)
      << list.out;
}

TEST_F(KvrctlSite, HistoryShowsWhatAJobChangedAndWhichJob) {
  Sim(1);
  AddPlant();
  ASSERT_EQ(Kvrctl({"info", "--site", "Plant", "127.0.29.1", "--json"}).exit_status, 0);
  const auto set = Kvrctl({"set", "--site", "Plant", "127.0.29.1", "--location", "Dock 3",
                           "--modbus-port", "1502", "--reboot", "--yes", "--json"});
  ASSERT_EQ(set.exit_status, 0) << set.err << set.out;
  ASSERT_EQ(nlohmann::json::parse(set.out)[0]["state"], "verified") << set.out;

  const auto history = Kvrctl({"history", "02:5e:91:29:00:01", "--json"});
  ASSERT_EQ(history.exit_status, 0) << history.err;
  const auto entries = nlohmann::json::parse(history.out);
  std::vector<nlohmann::json> changes;
  for (const auto& e : entries) {
    if (!e["from"].is_null()) changes.push_back(e);
  }
  ASSERT_EQ(changes.size(), 2u) << history.out;
  for (const auto& c : changes) {
    EXPECT_EQ(c["job_kind"], "set") << c.dump();
    EXPECT_TRUE(c["job"].is_number()) << c.dump();
  }
  EXPECT_EQ(changes[0]["field"], "location");
  EXPECT_EQ(changes[0]["from"], "Hall 1");
  EXPECT_EQ(changes[0]["to"], "Dock 3");
  EXPECT_EQ(changes[1]["field"], "modbus_port");
  EXPECT_EQ(changes[1]["to"], "1502");
  // The same by the address, as a table.
  const auto table = Kvrctl({"history", "127.0.29.1"});
  EXPECT_NE(table.out.find("location: \"Hall 1\" -> \"Dock 3\"  (set, job "), std::string::npos)
      << table.out;
  EXPECT_EQ(Kvrctl({"history", "127.0.29.77"}).exit_status, 1);
}

// Every path that records: scans, info, a settings job writing new keys, locate and reboot; no
// key of the devices' or of the job's is in the database or its write-ahead log.
TEST_F(KvrctlSite, NoKeyReachesTheSiteStore) {
  Sim(1);
  Sim(3);
  AddPlant();
  const std::string new_sta = "NewSta-Pw6612";
  const std::string web = "Wk9q2";
  std::ofstream(dir_ / "sta.key") << new_sta;
  std::ofstream(dir_ / "web.key") << web;
  EXPECT_EQ(Kvrctl({"site", "expect", "Plant", "--from-scan", "-q"}).exit_status, 0);
  EXPECT_EQ(Kvrctl({"scan", "--site", "Plant", "-q"}).exit_status, 0);
  EXPECT_EQ(Kvrctl({"info", "--site", "Plant", "--json"}).exit_status, 0);
  const auto set = Kvrctl({"set", "--site", "Plant", "--sta-key-type", "wpa", "--sta-key-file",
                           (dir_ / "sta.key").string(), "--web-key-file",
                           (dir_ / "web.key").string(), "--location", "Gatehouse", "--yes"});
  EXPECT_EQ(set.exit_status, 0) << set.err << set.out;
  EXPECT_EQ(Kvrctl({"reboot", "--site", "Plant", "127.0.29.1", "--yes"}).exit_status, 0);
  // The device is back after its reboot (300 ms) and reports the written files.
  int info = -1;
  for (int attempt = 0; attempt < 20 && info != 0; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    info = Kvrctl({"info", "--site", "Plant", "127.0.29.1", "-q"}).exit_status;
  }
  EXPECT_EQ(info, 0);
  std::filesystem::path wal = Db();
  wal += "-wal";
  const std::string files = Bytes(Db()) + Bytes(wal);
  // The records are there...
  EXPECT_NE(files.find("Gatehouse"), std::string::npos);
  EXPECT_NE(files.find("02:5E:91:29:00:03"), std::string::npos);
  // ...and no key.
  for (const std::string& key : {std::string(kApKey), std::string(kStaKey), new_sta, web}) {
    EXPECT_EQ(files.find(key), std::string::npos) << key;
  }
  // Read back, the store answers with the jobs it kept, without keys either.
  const auto history = Kvrctl({"history", "02:5E:91:29:00:01", "--json"});
  for (const std::string& key : {new_sta, web}) {
    EXPECT_EQ(history.out.find(key), std::string::npos) << key;
  }
  // The location the set job wrote, taken at the reboot: the set job's change.
  bool attributed = false;
  for (const auto& e : nlohmann::json::parse(history.out)) {
    if (e["field"] == "location" && e["to"] == "Gatehouse") attributed = e["job_kind"] == "set";
  }
  EXPECT_TRUE(attributed) << history.out;
}

// A site moved to another PC (here: the same store emptied) with its history: the export holds
// no key, importing it and exporting again gives the same document, and a refused import writes
// nothing.
TEST_F(KvrctlSite, ASiteMovesToAnotherPcWithItsHistoryAndNoKey) {
  Sim(1);
  Sim(3);
  AddPlant();
  const std::string new_sta = "NewSta-Qz4410";
  std::ofstream(dir_ / "sta.key") << new_sta;
  ASSERT_EQ(Kvrctl({"site", "expect", "Plant", "--from-scan", "-q"}).exit_status, 0);
  ASSERT_EQ(Kvrctl({"site", "name", "Plant", "02:5E:91:29:00:03", "Pump room", "--tag", "water"})
                .exit_status,
            0);
  const auto set = Kvrctl({"set", "--site", "Plant", "127.0.29.1", "--sta-key-file",
                           (dir_ / "sta.key").string(), "--location", "Gatehouse", "--yes"});
  ASSERT_EQ(set.exit_status, 0) << set.err << set.out;

  const auto exported = Kvrctl({"site", "export", "Plant", "--history"});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  const auto doc = nlohmann::json::parse(exported.out);
  EXPECT_EQ(doc["format"], "kvr-site");
  EXPECT_EQ(doc["site"]["notes"], "key at the gate");
  ASSERT_EQ(doc["devices"].size(), 2u);
  EXPECT_EQ(doc["devices"][1]["name"], "Pump room");
  EXPECT_EQ(doc["jobs"].size(), 2u);                           // the scan and the settings job
  EXPECT_NE(exported.out.find("VexaHUB"), std::string::npos);  // the settings are there...
  for (const std::string& key : {std::string(kApKey), std::string(kStaKey), new_sta}) {
    EXPECT_EQ(exported.out.find(key), std::string::npos) << key;  // ...and no key
  }
  const auto file = dir_ / "plant.json";
  const auto to_file = Kvrctl({"site", "export", "Plant", "--output", file.string()});
  ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");

  // The other PC: an empty store.
  RemoveStore();
  const auto imported = Kvrctl({"site", "import", "-"}, exported.out);
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_EQ(imported.out, "site Plant imported: 2 devices, 2 jobs and " +
                              std::to_string(doc["devices"][0]["events"].size() +
                                             doc["devices"][1]["events"].size()) +
                              " history lines added\n");
  const auto again = Kvrctl({"site", "export", "Plant", "--history"});
  EXPECT_EQ(again.out, exported.out);

  // A site of that name: refused without --merge or --as, and nothing changes.
  const auto twice = Kvrctl({"site", "import", file.string()});
  EXPECT_EQ(twice.exit_status, 2);
  EXPECT_NE(twice.err.find("site \"Plant\" exists already"), std::string::npos) << twice.err;
  nlohmann::json later = doc;
  later["version"] = 7;
  const auto newer = Kvrctl({"site", "import", "-", "--as", "Annex"}, later.dump());
  EXPECT_EQ(newer.exit_status, 2);
  EXPECT_NE(newer.err.find("is of version 7"), std::string::npos) << newer.err;
  nlohmann::json keyed = doc;
  keyed["devices"][0]["settings"]["sta_key"] = new_sta;
  const auto with_key = Kvrctl({"site", "import", "-", "--as", "Annex"}, keyed.dump());
  EXPECT_EQ(with_key.exit_status, 2);
  EXPECT_NE(with_key.err.find("devices[0].settings: \"sta_key\" is no setting"), std::string::npos)
      << with_key.err;
  EXPECT_EQ(Kvrctl({"site", "export", "Plant", "--history"}).out, exported.out);
  EXPECT_EQ(Kvrctl({"site", "list", "--json"}).out.find("Annex"), std::string::npos);

  const auto copy = Kvrctl({"site", "import", file.string(), "--as", "Annex", "--json"});
  ASSERT_EQ(copy.exit_status, 0) << copy.err;
  EXPECT_EQ(nlohmann::json::parse(copy.out)["devices_added"], 2);
  const auto merged = Kvrctl({"site", "import", file.string(), "--merge"});
  EXPECT_EQ(merged.exit_status, 0) << merged.err;
  EXPECT_EQ(merged.out, "merged into site Plant: 0 devices added, 2 updated\n");
  // The imported site works as any other: its expected set is the one exported.
  const auto scan = Kvrctl({"scan", "--site", "Annex", "-q"});
  EXPECT_EQ(scan.exit_status, 0) << scan.err;
  EXPECT_NE(scan.err.find("2 of 2 expected devices found"), std::string::npos) << scan.err;
}

TEST_F(KvrctlSite, AnUnknownSiteOrAnUnusableStoreSendsNothing) {
  SimProcess& sim = Sim(1);
  AddPlant();
  const auto unknown = Kvrctl({"set", "--site", "Annex", "127.0.29.1", "--location", "X", "--yes"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("no site named \"Annex\""), std::string::npos) << unknown.err;
  EXPECT_EQ(Kvrctl({"site", "add", "Plant", "--range", "127.0.29.9"}).exit_status, 2);
  EXPECT_EQ(Kvrctl({"site", "add", "Bad", "--range", "127.0.29.300"}).exit_status, 2);
  // Names and tags that would forge lines on a terminal, as a site's document refuses them.
  EXPECT_EQ(Kvrctl({"site", "add", "Bad\x1b[2J", "--range", "127.0.29.9"}).exit_status, 2);
  const auto named = Kvrctl({"site", "name", "Plant", "02:5E:91:29:00:01", "Pump\nroom"});
  EXPECT_EQ(named.exit_status, 2);
  EXPECT_NE(named.err.find("holds a control character (U+000A)"), std::string::npos) << named.err;
  EXPECT_EQ(
      Kvrctl({"site", "name", "Plant", "02:5E:91:29:00:01", "Pump", "--tag", "a\tb"}).exit_status,
      2);

  EXPECT_EQ(sim.Journal(), "");
  // A link where the database should be: refused, nothing sent (wine sees no POSIX links).
  if (Emulated()) return;
  std::filesystem::remove(Db());
  std::filesystem::create_symlink(dir_ / "elsewhere.db", Db());
  const auto linked = Kvrctl({"info", "--site", "Plant", "127.0.29.1"});
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_NE(linked.err.find("is a link"), std::string::npos) << linked.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.db"));
  EXPECT_EQ(sim.Journal(), "");
}

}  // namespace
}  // namespace kvr::testing
