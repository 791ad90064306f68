// kvrctl restore against simulated devices on 127.0.37.x: a replacement board with a new MAC gets
// a dead board's settings from its recorded history, previewed first, with nothing else of its
// record changed; it takes the old board's name and tags and the old one is marked replaced. A
// time in the past restores the value of that time, not the latest. Keys given for the restore
// never reach the store.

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

constexpr const char* kOldMac = "02:5E:91:37:00:01";
constexpr const char* kNewMac = "02:5E:91:37:00:02";
constexpr const char* kNewStaKey = "StaKey-Rq5518";

std::string Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KvrctlRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "KVR_SIM is not set";
    std::string dir = (std::filesystem::temp_directory_path() / "kvrctl-restore-XXXXXX").string();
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

  SimProcess& Sim(int n, const std::string& mac, std::vector<std::string> settings) {
    settings.insert(settings.end(), {"--mac", mac, "--reboot-ms", "300"});
    sims_[n] = std::make_unique<SimProcess>("127.0.37." + std::to_string(n), settings);
    EXPECT_TRUE(sims_[n]->Started()) << sims_[n]->Output();
    return *sims_[n];
  }

  ProcessResult Kvrctl(std::vector<std::string> args, const std::string& stdin_text = {}) {
    const auto command = KvrctlCommand(KVRCTL_PATH);
    args.insert(args.begin(), command.begin(), command.end());
    return RunProcess(args, stdin_text, 90000);
  }

  nlohmann::json Json(std::vector<std::string> args) {
    const ProcessResult r = Kvrctl(std::move(args));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // The device's record as info reads it, without the signal (which is no setting).
  nlohmann::json Record(int n) {
    nlohmann::json r = Json({"info", "127.0.37." + std::to_string(n), "--json"});
    if (!r.is_array() || r.empty()) return nullptr;
    r[0].erase("rssi_dbm");
    return r[0];
  }

  std::filesystem::path Db() const {
    const char* other = std::getenv("KVRCTL_SITE_STORE");
    if (other != nullptr && *other != '\0') return other;
    return dir_ / "config" / "kvr" / "sites.db";
  }

  std::filesystem::path dir_;
  std::string saved_config_;
  std::map<int, std::unique_ptr<SimProcess>> sims_;
};

TEST_F(KvrctlRestore, AReplacementBoardGetsTheDeadOnesSettingsFromItsHistory) {
  // The board that will die: its settings recorded at first, then changed a second later.
  Sim(1, kOldMac,
      {"--location", "Pump room", "--ap-ssid", "Pump-AP", "--ap-key", "ApKey-Hq7731", "--sta-key",
       "StaKey-Jv2290"});
  ASSERT_EQ(Kvrctl({"site", "add", "Plant", "--range", "127.0.37.1-2"}).exit_status, 0);
  ASSERT_EQ(Kvrctl({"site", "expect", "Plant", kOldMac}).exit_status, 0);
  ASSERT_EQ(Kvrctl({"site", "name", "Plant", kOldMac, "Pump", "--tag", "water", "--tag", "north"})
                .exit_status,
            0);
  ASSERT_EQ(Kvrctl({"info", "127.0.37.1", "--site", "Plant", "-q"}).exit_status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a second of its own
  const auto changed = Kvrctl({"set", "127.0.37.1", "--site", "Plant", "--location", "Dock 3",
                               "--modbus-port", "1502", "--reboot", "--yes", "-q"});
  ASSERT_EQ(changed.exit_status, 0) << changed.out << changed.err;
  // The time of the first recording, as the history table prints it.
  const nlohmann::json history = Json({"history", kOldMac, "--json"});
  ASSERT_TRUE(history.is_array() && !history.empty());
  const std::string first_time = history[0]["time"];
  std::string changed_time;
  for (const auto& e : history) {
    if (e["field"] == "location" && e["to"] == "Dock 3") changed_time = e["time"];
  }
  ASSERT_FALSE(changed_time.empty()) << history.dump(2);
  ASSERT_NE(first_time, changed_time);
  sims_.erase(1);  // it dies

  // The replacement: a new MAC, factory settings but for what the technician gave it.
  SimProcess& board = Sim(2, kNewMac,
                          {"--location", "factory", "--ap-ssid", "Pump-AP", "--modbus-port", "503",
                           "--sta-key", "StaKey-Kx0001", "--ap-key", "ApKey-Zz8830"});
  const nlohmann::json before = Record(2);
  ASSERT_TRUE(before.is_object());

  // The preview: the latest point by default, only what differs, the keys left alone and said.
  const nlohmann::json latest =
      Json({"restore", "--from", kOldMac, "--to", "127.0.37.2", "--dry-run", "--json"});
  ASSERT_TRUE(latest.is_object());
  EXPECT_EQ(latest["changes"], nlohmann::json::parse(R"([
    {"field": "modbus_port", "from": "503", "to": "1502"},
    {"field": "location", "from": "factory", "to": "Dock 3"}])"));
  EXPECT_EQ(latest["replaces"], true);
  EXPECT_EQ(latest["to"]["mac"], kNewMac);
  EXPECT_EQ(latest["from"]["name"], "Pump");
  bool ap_key_said = false;
  for (const auto& line : latest["left_alone"]) {
    ap_key_said = ap_key_said || line.get<std::string>().starts_with("ap_key: left as it is");
  }
  EXPECT_TRUE(ap_key_said) << latest.dump(2);  // no key given: the board keeps its own
  EXPECT_EQ(Record(2), before);                // a preview sends nothing

  // Without a terminal to ask and without --yes: refused, nothing sent.
  const auto unasked = Kvrctl({"restore", "--from", kOldMac, "--to", "127.0.37.2"});
  EXPECT_EQ(unasked.exit_status, 2) << unasked.err;
  EXPECT_NE(unasked.err.find("--yes"), std::string::npos) << unasked.err;
  EXPECT_EQ(Record(2), before);

  // The text preview of a point in the past: the values of that time.
  const auto past_preview = Kvrctl({"restore", "--from", std::string(kOldMac) + "@" + first_time,
                                    "--to", "127.0.37.2", "--dry-run"});
  ASSERT_EQ(past_preview.exit_status, 0) << past_preview.err;
  EXPECT_NE(past_preview.out.find("127.0.37.2: location: \"factory\" -> \"Pump room\"\n"),
            std::string::npos)
      << past_preview.out;
  EXPECT_NE(past_preview.out.find("127.0.37.2: modbus_port: 503 -> 502\n"), std::string::npos)
      << past_preview.out;
  EXPECT_NE(past_preview.out.find("web_key: left as it is (no key given)\n"), std::string::npos)
      << past_preview.out;
  EXPECT_NE(past_preview.out.find(std::string(kNewMac) + " takes the name and tags of " + kOldMac),
            std::string::npos)
      << past_preview.out;

  // The restore of that point, with the station key typed in (standard input).
  const auto restored = Kvrctl({"restore", "--from", std::string(kOldMac) + "@" + first_time,
                                "--to", "127.0.37.2", "--sta-key-file", "-", "--reboot", "--yes"},
                               std::string(kNewStaKey) + "\n");
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("127.0.37.2  ok  restore"), std::string::npos) << restored.out;
  EXPECT_NE(restored.err.find(std::string(kNewMac) + " took the place of Pump (" + kOldMac +
                              ") at Plant"),
            std::string::npos)
      << restored.err;
  EXPECT_EQ(restored.out.find(kNewStaKey), std::string::npos);
  EXPECT_EQ(restored.err.find(kNewStaKey), std::string::npos);

  // The older values, not the latest; every other field of the record as it was.
  nlohmann::json after = Record(2);
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["location"], "Pump room");
  EXPECT_EQ(after["modbus_port"], 502);
  nlohmann::json expected = before;
  expected["location"] = "Pump room";
  expected["modbus_port"] = 502;
  EXPECT_EQ(after, expected);
  // The station key typed went to the device; the access-point key it had stays.
  const auto sta_key = board.FlashFile("/local/sta_key.cfg");
  ASSERT_TRUE(sta_key) << "no station key file";
  EXPECT_NE(std::string(sta_key->begin(), sta_key->end()).find(kNewStaKey), std::string::npos);
  const auto ap_key = board.FlashFile("/local/ap_key.cfg");
  ASSERT_TRUE(ap_key);
  EXPECT_NE(std::string(ap_key->begin(), ap_key->end()).find("ApKey-Zz8830"), std::string::npos);

  // The old board is marked replaced; the new one has its name, tags and place.
  const nlohmann::json site = Json({"site", "show", "Plant", "--json"});
  std::map<std::string, nlohmann::json> rows;
  for (const auto& d : site["devices"]) rows[d["mac"]] = d;
  ASSERT_TRUE(rows.count(kOldMac) && rows.count(kNewMac)) << site.dump(2);
  EXPECT_EQ(rows[kOldMac]["state"], "replaced");
  EXPECT_EQ(rows[kOldMac]["replaced_by"], kNewMac);
  EXPECT_FALSE(rows[kOldMac]["expected"].get<bool>());
  EXPECT_EQ(rows[kNewMac]["name"], "Pump");
  EXPECT_EQ(rows[kNewMac]["tags"], nlohmann::json::parse(R"(["water","north"])"));
  EXPECT_TRUE(rows[kNewMac]["expected"].get<bool>());
  const auto table = Kvrctl({"site", "show", "Plant"});
  EXPECT_NE(table.out.find("replaced by " + std::string(kNewMac)), std::string::npos) << table.out;
  const auto old_history = Kvrctl({"history", kOldMac});
  EXPECT_NE(old_history.out.find("replaced by " + std::string(kNewMac) + "  (restore, job"),
            std::string::npos)
      << old_history.out;
  const auto new_history = Kvrctl({"history", kNewMac});
  EXPECT_NE(new_history.out.find("took the place of " + std::string(kOldMac)), std::string::npos)
      << new_history.out;
  // The restore's write shows in the new board's history as the restore's doing.
  EXPECT_NE(new_history.out.find("location: \"factory\" -> \"Pump room\"  (restore, job"),
            std::string::npos)
      << new_history.out;

  // The key typed never reached the store.
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::path file = Db();
    file += suffix;
    EXPECT_EQ(Bytes(file).find(kNewStaKey), std::string::npos) << file;
  }
}

TEST_F(KvrctlRestore, WhatCannotBeRestoredIsRefusedBeforeAnythingIsSent) {
  SimProcess& board = Sim(2, kNewMac, {"--location", "factory"});
  ASSERT_EQ(Kvrctl({"site", "add", "Plant", "--range", "127.0.37.1-2"}).exit_status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--from", kOldMac, "--to", "127.0.37.2", "--yes"}, 1, "nothing recorded of"},
      {{"--from", std::string(kOldMac) + "@noon", "--to", "127.0.37.2", "--yes"},
       2,
       "is not a time in UTC"},
      {{"--from", kOldMac, "--to", "pump", "--yes"}, 2, "--to: give the target's address"},
      {{"--from", "pump room", "--to", "127.0.37.2", "--yes"}, 1, "not an address or a MAC"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = Kvrctl(args);
    EXPECT_EQ(r.exit_status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[1] << ": " << r.err;
  }
  EXPECT_EQ(board.Journal(), "");
}

}  // namespace
}  // namespace kvr::testing
