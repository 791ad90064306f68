// kvrctl as a program, against simulated devices on 127.0.6.x: what it prints, what it writes into
// the devices' flash, its exit status, and that it sends nothing when it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/change_csv.h"
#include "kvr_version.h"
#include "tests/kvrctl/run_process.h"
#include "tests/support/sim_process.h"

namespace kvr::testing {
namespace {

using Files = std::vector<uint8_t>;

constexpr const char* kApSecret = "apsecret1";
constexpr const char* kStaSecret = "stasecret9";
// kvrctl runs its jobs at a tenth of the device pauses, as the setup page's suites do; the cases
// that need the device's timings clear the variable.
constexpr const char* kPauseDivisorVariable = "KVRCTL_TEST_PAUSE_DIVISOR";

class KvrctlCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "KVR_SIM is not set";
    std::string dir = (std::filesystem::temp_directory_path() / "kvrctl-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    ASSERT_EQ(::setenv(kPauseDivisorVariable, "10", 1), 0);
  }
  void TearDown() override {
    ::unsetenv(kPauseDivisorVariable);
    sims_.clear();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  SimProcess& Sim(const std::string& address, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--ap-key", kApSecret, "--sta-key", kStaSecret});
    sims_.push_back(std::make_unique<SimProcess>(address, args));
    EXPECT_TRUE(sims_.back()->Started()) << sims_.back()->Output();
    return *sims_.back();
  }

  ProcessResult Kvrctl(std::vector<std::string> args, const std::string& stdin_text = {}) {
    const auto command = KvrctlCommand(KVRCTL_PATH);
    args.insert(args.begin(), command.begin(), command.end());
    return RunProcess(args, stdin_text);
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
  }

  static Files Bytes(const std::string& s) { return Files(s.begin(), s.end()); }

  static void ExpectNoSecret(const ProcessResult& r) {
    for (const char* secret : {kApSecret, kStaSecret, "newapkey1", "wk123"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
    }
  }

  std::string dir_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

TEST_F(KvrctlCli, ScanListsDevicesSortedByAddressAsTableJsonAndCsv) {
  Sim("127.0.6.3", {"--model", "0xB3", "--mac", "02:5E:91:C3:63:03", "--location", "Dock 3",
                    "--firmware", "2.4", "--rssi", "-71"});
  Sim("127.0.6.1", {"--location", "Hall, A"});
  Sim("127.0.6.2", {"--model", "0xB6", "--mac", "02:5E:91:C3:62:02", "--rssi", "0"});

  const ProcessResult table = Kvrctl({"scan", "127.0.6.0/28"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  const std::string expected_table =
      "ADDRESS    MAC                MODEL                  FIRMWARE  LOCATION  RSSI\n"
      "127.0.6.1  02:5E:91:C3:60:01  kVR-M410[4DI/3DO]      V01.07    Hall, A   -60 dBm\n"
      "127.0.6.2  02:5E:91:C3:62:02  kVR-M460[5AI]          V01.07              -\n"
      "127.0.6.3  02:5E:91:C3:63:03  kVR-M440[4DI/2AC SSR]  V02.04    Dock 3    -71 dBm\n";
  EXPECT_EQ(table.out, expected_table);
  EXPECT_NE(table.err.find("3 devices among 14 addresses"), std::string::npos) << table.err;

  const ProcessResult json = Kvrctl({"scan", "127.0.6.1-127.0.6.14", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  const auto records = nlohmann::json::parse(json.out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["address"], "127.0.6.1");
  EXPECT_EQ(records[0]["location"], "Hall, A");
  EXPECT_EQ(records[1]["rssi_dbm"], nullptr);
  EXPECT_EQ(records[2]["model"], "kVR-M440[4DI/2AC SSR]");
  EXPECT_EQ(records[2]["model_code"], 0xB3);
  EXPECT_EQ(records[2]["firmware"], "V02.04");
  EXPECT_EQ(records[2]["rssi_dbm"], -71);
  EXPECT_EQ(records[2]["mac"], "02:5E:91:C3:63:03");

  const ProcessResult csv = Kvrctl({"scan", "127.0.6.0/28", "--csv", "--quiet"});
  ASSERT_EQ(csv.exit_status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "address,mac,model,model_code,firmware,location,rssi_dbm\n"
            "127.0.6.1,02:5E:91:C3:60:01,kVR-M410[4DI/3DO],176,V01.07,\"Hall, A\",-60\n"
            "127.0.6.2,02:5E:91:C3:62:02,kVR-M460[5AI],182,V01.07,,\n"
            "127.0.6.3,02:5E:91:C3:63:03,kVR-M440[4DI/2AC SSR],179,V02.04,Dock 3,-71\n");
  EXPECT_EQ(csv.err, "");
  for (const auto* r : {&table, &json, &csv}) ExpectNoSecret(*r);
}

TEST_F(KvrctlCli, ASilentAddressIsWaitedOnOnlyUntilItsDeadline) {
  Sim("127.0.6.1");
  Sim("127.0.6.2", {"--silent"});
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = Kvrctl({"scan", "127.0.6.1-127.0.6.2", "--timeout-ms", "200", "--csv"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("127.0.6.1,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("127.0.6.2,"), std::string::npos) << r.out;
  // Two passes of 200 ms for the silent one, and some room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(KvrctlCli, InfoReportsIdentityAndSettingsWithoutKeysAndFailsForTheUnreachable) {
  Sim("127.0.6.1", {"--static-ip", "10.1.2.3,255.255.0.0,10.1.0.1", "--modbus-port", "1502",
                    "--sta-ssid", "Plant", "--sta-key-type", "1", "--wifi-mode", "2"});
  const ProcessResult r = Kvrctl({"info", "127.0.6.1", "127.0.6.9", "--json"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  const auto records = nlohmann::json::parse(r.out);
  ASSERT_EQ(records.size(), 2u);
  const auto& d = records[0];
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["address"], "127.0.6.1");
  EXPECT_EQ(d["mac"], "02:5E:91:C3:60:01");
  EXPECT_EQ(d["model"], "kVR-M410[4DI/3DO]");
  EXPECT_EQ(d["model_code"], 0xB0);
  EXPECT_EQ(d["firmware"], "V01.07");
  EXPECT_EQ(d["rssi_dbm"], -60);
  EXPECT_EQ(d["ap_ssid"], "kVR-AP");
  EXPECT_EQ(d["ap_key_type"], "wpa");
  EXPECT_EQ(d["sta_ssid"], "Plant");
  EXPECT_EQ(d["sta_key_type"], "wep");
  EXPECT_EQ(d["wifi_mode"], "ap");
  EXPECT_EQ(d["modbus_port"], 1502);
  EXPECT_EQ(d["static_ip_enabled"], true);
  EXPECT_EQ(d["static_ip"], "10.1.2.3");
  EXPECT_EQ(d["static_mask"], "255.255.0.0");
  EXPECT_EQ(d["static_gateway"], "10.1.0.1");
  EXPECT_EQ(records[1]["ok"], false);
  EXPECT_NE(std::string(records[1]["error"]).find("not reachable"), std::string::npos);
  ExpectNoSecret(r);

  const ProcessResult text = Kvrctl({"info", "127.0.6.1"});
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_NE(text.out.find("static ip:    10.1.2.3 mask 255.255.0.0 gateway 10.1.0.1"),
            std::string::npos)
      << text.out;
  ExpectNoSecret(text);
}

TEST_F(KvrctlCli, RepliesThatComeInTwoPiecesAreWaitedForWhole) {
  SimProcess& sim = Sim("127.0.6.1", {"--split", "--sta-ssid", "Plant", "--reboot-ms", "300"});
  const ProcessResult r = Kvrctl({"info", "127.0.6.1", "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto records = nlohmann::json::parse(r.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["sta_ssid"], "Plant");  // beyond the first piece
  EXPECT_EQ(records[0]["rssi_dbm"], -60);

  const ProcessResult locate = Kvrctl({"locate", "127.0.6.1"});
  EXPECT_EQ(locate.exit_status, 0) << locate.out << locate.err;
  const std::string image = WriteFile("split.bin", std::string(1500, '\x5A'));
  const ProcessResult firmware = Kvrctl({"firmware", "127.0.6.1", image, "--yes"});
  EXPECT_EQ(firmware.exit_status, 0) << firmware.out << firmware.err;
  EXPECT_NE(sim.Journal().find("5A 35 77 A5 2D # reboot"), std::string::npos) << sim.Journal();
}

TEST_F(KvrctlCli, BatchSetWritesTheEditorsFilesIntoEveryDevice) {
  std::vector<SimProcess*> sims;
  for (const char* a : {"127.0.6.1", "127.0.6.2", "127.0.6.3"}) sims.push_back(&Sim(a));
  const std::string key = WriteFile("ap.key", "newapkey1\n");
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      Kvrctl({"set", "127.0.6.1", "127.0.6.2", "127.0.6.3", "--location", "B\xC3\xBCro 7",
              "--ap-ssid", "Fleet", "--ap-key-file", key, "--modbus-port", "1502", "--static",
              "10.1.2.3/255.255.0.0/10.1.0.1", "--yes"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  // At the device's pauses five files take 5 x 1500 + 4 x 200 ms; the test's divisor was taken.
  EXPECT_LT(took, std::chrono::milliseconds(8300));
  EXPECT_EQ(r.out, "127.0.6.1  ok  set\n127.0.6.2  ok  set\n127.0.6.3  ok  set\n");
  for (SimProcess* sim : sims) {
    EXPECT_EQ(sim->FlashFile("/local/locate.cfg"), Bytes("B\xFCro 7"));  // Windows-1252
    EXPECT_EQ(sim->FlashFile("/local/ap_ssid.cfg"), Bytes("Fleet"));
    EXPECT_EQ(sim->FlashFile("/local/ap_key.cfg"), Bytes("newapkey1"));
    EXPECT_EQ(sim->FlashFile("/local/mbport.cfg"), (Files{0x05, 0xDE}));
    EXPECT_EQ(sim->FlashFile("/local/sta_ip.cfg"),
              (Files{10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1}));
    EXPECT_EQ(sim->Journal().find("rejected"), std::string::npos) << sim->Journal();
  }
  ExpectNoSecret(r);
}

TEST_F(KvrctlCli, SecretsComeFromStandardInputAndStationOpenDeletesTheKey) {
  SimProcess& sim = Sim("127.0.6.1");
  ASSERT_TRUE(sim.FlashFile("/local/sta_key.cfg"));
  const ProcessResult r = Kvrctl(
      {"set", "127.0.6.1", "--web-key-file", "-", "--sta-key-type", "open", "--json", "--yes"},
      "wk123\n");
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const auto records = nlohmann::json::parse(r.out);
  EXPECT_EQ(records[0]["ok"], true);
  EXPECT_EQ(sim.FlashFile("/local/web_key.cfg"), Bytes("wk123"));
  EXPECT_FALSE(sim.FlashFile("/local/sta_key.cfg"));
  EXPECT_EQ(sim.FlashFile("/local/sta_keyT.cfg"), Files{0});
  EXPECT_EQ(sim.FlashFile("/local/sta_ssid.cfg"), Bytes("VexaHUB"));
  ExpectNoSecret(r);
}

TEST_F(KvrctlCli, FromCsvAppliesARowPerDeviceMatchedByAddressOrMac) {
  SimProcess& first = Sim("127.0.6.1");
  SimProcess& second = Sim("127.0.6.2", {"--mac", "02:5E:91:C3:62:02"});
  SimProcess& third = Sim("127.0.6.3", {"--mac", "02:5E:91:C3:63:03"});
  const std::string csv = WriteFile("fleet.csv",
                                    "address,mac,location,modbus_port\n"
                                    "127.0.6.1,,North,\n"
                                    ",02:5e:91:c3:62:02,,1503\n");
  const ProcessResult r =
      Kvrctl({"set", "127.0.6.1-127.0.6.3", "--from-csv", csv, "--yes", "--quiet"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(first.FlashFile("/local/locate.cfg"), Bytes("North"));
  EXPECT_FALSE(first.FlashFile("/local/mbport.cfg"));
  EXPECT_EQ(second.FlashFile("/local/mbport.cfg"), (Files{0x05, 0xDF}));
  EXPECT_FALSE(second.FlashFile("/local/locate.cfg"));
  EXPECT_FALSE(third.FlashFile("/local/locate.cfg"));
  EXPECT_FALSE(third.FlashFile("/local/mbport.cfg"));

  // A row whose MAC no device has fails, alone, with a result line or record of its own.
  const std::string missing = WriteFile(
      "missing.csv", "mac,location\n02:5E:91:C3:6F:0F,Nowhere\n02:5E:91:C3:62:02,South\n");
  const ProcessResult m = Kvrctl({"set", "127.0.6.1-127.0.6.3", "--from-csv", missing, "--yes"});
  EXPECT_EQ(m.exit_status, 1);
  EXPECT_EQ(m.out,
            "127.0.6.2  ok  set\n"
            "02:5E:91:C3:6F:0F  FAILED  set: line 2: no device with this MAC among the targets\n")
      << m.err;
  const ProcessResult j =
      Kvrctl({"set", "127.0.6.1-127.0.6.3", "--from-csv", missing, "--yes", "--json"});
  EXPECT_EQ(j.exit_status, 1);
  const auto records = nlohmann::json::parse(j.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["ok"], true);
  EXPECT_EQ(records[1]["ok"], false);
  EXPECT_EQ(records[1]["mac"], "02:5E:91:C3:6F:0F");
  EXPECT_TRUE(records[1]["address"].is_null());
}

TEST_F(KvrctlCli, TwoRowsForOneDeviceAreRefusedBeforeAnythingChanges) {
  Sim("127.0.6.1");
  Sim("127.0.6.2", {"--mac", "02:5E:91:C3:62:02"});
  const std::string by_address =
      WriteFile("twice.csv", "address,location\n127.0.6.1,North\n127.0.6.1,South\n");
  const std::string by_both =
      WriteFile("both.csv", "address,mac,location\n127.0.6.2,,North\n,02:5E:91:C3:62:02,South\n");
  for (const std::string& csv : {by_address, by_both}) {
    const ProcessResult r = Kvrctl({"set", "127.0.6.1-127.0.6.2", "--from-csv", csv, "--yes"});
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("already has a row (line 2)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Matching by MAC asks the devices who they are; nothing more went out.
  for (const auto& s : sims_) {
    EXPECT_EQ(s->Journal().find("5A 35 77 A5 5F"), std::string::npos) << s->Journal();
    EXPECT_FALSE(s->FlashFile("/local/locate.cfg"));
  }
}

TEST_F(KvrctlCli, FirmwareUpdatesVerifiesRebootsAndRelinksButAFailedVerificationRebootsNothing) {
  SimProcess& good = Sim("127.0.6.1", {"--reboot-ms", "300"});
  SimProcess& bad = Sim("127.0.6.2", {"--model", "0xB6", "--corrupt-upload", "--reboot-ms", "300"});
  std::string image(3000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  const std::string path = WriteFile("image.bin", image);

  const ProcessResult r =
      Kvrctl({"firmware", "127.0.6.1", "127.0.6.2", path, "--parallel", "2", "--yes"});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("127.0.6.1  ok  firmware V01.07 -> V01.07"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("127.0.6.2  FAILED  firmware: verification failed"), std::string::npos)
      << r.out;
  EXPECT_EQ(good.FlashFile("/sys/mcuimg.bin"), Bytes(image));
  EXPECT_NE(good.Journal().find("5A 35 77 A5 2D # reboot"), std::string::npos);
  EXPECT_EQ(bad.Journal().find("5A 35 77 A5 2D"), std::string::npos) << bad.Journal();
  // The model decides the header: 0xB6 is no known model, so the image goes as CMD_WRITE_IMAGE.
  EXPECT_NE(bad.Journal().find("5A 35 77 A5 5A 00 00 0B B8"), std::string::npos);

  const ProcessResult ok = Kvrctl({"firmware", "127.0.6.1", path, "--yes", "--json"});
  EXPECT_EQ(ok.exit_status, 0) << ok.out << ok.err;
  const auto records = nlohmann::json::parse(ok.out);
  EXPECT_EQ(records[0]["ok"], true);
  EXPECT_EQ(records[0]["firmware"], "V01.07");
}

TEST_F(KvrctlCli, ChangesAreRefusedWithoutYesWhenStandardInputIsNoTerminal) {
  SimProcess& sim = Sim("127.0.6.1");
  const std::string image = WriteFile("small.bin", "abc");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"set", "127.0.6.1", "--location", "X"},
                                             {"reboot", "127.0.6.1"},
                                             {"reset-defaults", "127.0.6.1"},
                                             {"firmware", "127.0.6.1", image},
                                             // A range is refused before it is scanned.
                                             {"set", "127.0.6.0/29", "--location", "X"},
                                             {"reboot", "127.0.6.1-127.0.6.2"},
                                             {"reset-defaults", "127.0.6.0/30"},
                                             {"firmware", "127.0.6.0/30", image}}) {
    const ProcessResult r = Kvrctl(args);
    EXPECT_EQ(r.exit_status, 2) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
  }
  EXPECT_EQ(sim.Journal(), "");
}

TEST_F(KvrctlCli, InvalidInputIsRefusedBeforeAnythingIsSent) {
  SimProcess& sim = Sim("127.0.6.1");
  const std::string short_key = WriteFile("short.key", "1234567\n");
  const std::string long_web_key = WriteFile("web.key", "123456");
  const std::string two_lines = WriteFile("two.key", "12345678\nmore\n");
  const std::string big = WriteFile("big.bin", std::string(2097153, '\x01'));
  const std::string bad_csv = WriteFile("bad.csv", "address,location\n127.0.6.1,\n127.0.6.1,x,y\n");
  const std::string escape_csv =
      WriteFile("escape.csv", "address,mode\n127.0.6.1,\x1B]0;owned\x07station\n");
  const std::vector<std::vector<std::string>> cases = {
      {"set", "127.0.6.1", "--location", std::string(32, 'L')},
      {"set", "127.0.6.1", "--ap-ssid", std::string(32, 'S')},
      {"set", "127.0.6.1", "--ap-key-file", short_key},
      {"set", "127.0.6.1", "--sta-key-file", two_lines},
      {"set", "127.0.6.1", "--web-key-file", long_web_key},
      {"set", "127.0.6.1", "--modbus-port", "80"},
      {"set", "127.0.6.1", "--modbus-port", "70000"},
      {"set", "127.0.6.1", "--static", "10.1.2.3/255.255.0/10.1.0.1"},
      {"set", "127.0.6.1", "--static", "10.1.2.3/255.255.0.0/10.1.0.256"},
      {"set", "127.0.6.1", "--mode", "client"},
      {"set", "127.0.6.1", "--sta-key-type", "wpa3"},
      {"set", "127.0.6.1", "--ap-open", "--ap-key-file", short_key},
      {"set", "127.0.6.1"},
      {"set", "127.0.6.300", "--location", "X"},
      {"set", "127.0.6.1", "--from-csv", bad_csv},
      {"set", "127.0.6.1", "--from-csv", escape_csv},
      {"set", "127.0.6.1", "--ap-key", "secret123"},
      // Files that never end are read only as far as a key or a table can reach.
      {"set", "127.0.6.1", "--ap-key-file", "/dev/zero"},
      {"set", "127.0.6.1", "--from-csv", "/dev/zero"},
      {"firmware", "127.0.6.1", big},
      {"info"},
      {"scan", "127.0.6.0/33"},
  };
  for (auto args : cases) {
    args.push_back("--yes");
    if (args[0] == "info" || args[0] == "scan") args.pop_back();
    const ProcessResult r = Kvrctl(args);
    std::string shown;
    for (const auto& a : args) shown += a.substr(0, 40) + " ";
    EXPECT_EQ(r.exit_status, 2) << shown << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err.find("1234567"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
  }
  EXPECT_EQ(sim.Journal(), "");
}

TEST_F(KvrctlCli, AKeyTypedOnTheCommandLineIsNeverRepeated) {
  constexpr const char* kTyped = "hunter2key";
  struct Case {
    std::vector<std::string> args;
    const char* named;  // what the message names instead
  };
  const Case cases[] = {
      {{"set", "127.0.6.1", "--web-key=hunter2key", "--yes"}, "--web-key-file"},
      {{"set", "127.0.6.1", "--sta-key", "hunter2key", "--yes"}, "--sta-key-file"},
      {{"--ap-key", "hunter2key", "set", "127.0.6.1"}, "--ap-key"},
      {{"reboot", "127.0.6.1", "--wifi-key=hunter2key"}, "--wifi-key"},
      {{"set", "127.0.6.1", "--ap-key-file", "hunter2key", "--yes"}, "access-point key"},
      {{"set", "127.0.6.1", "--ap-key-file=hunter2key", "--yes"}, "access-point key"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Kvrctl(c.args);
    EXPECT_EQ(r.exit_status, 2) << c.args[2];
    EXPECT_EQ(r.err.find(kTyped), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(KvrctlCli, VersionUnknownCommandsAndMisspeltOptionsAreNamed) {
  const ProcessResult version = Kvrctl({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, std::string("kvrctl ") + kVersion + "\n");

  const ProcessResult typo = Kvrctl({"scna", "127.0.6.1"});
  EXPECT_EQ(typo.exit_status, 2);
  EXPECT_NE(typo.err.find("unknown command \"scna\"; did you mean \"scan\"?"), std::string::npos)
      << typo.err;
  const ProcessResult far = Kvrctl({"frobnicate"});
  EXPECT_EQ(far.exit_status, 2);
  EXPECT_NE(far.err.find("unknown command \"frobnicate\" (commands: scan, info, set"),
            std::string::npos)
      << far.err;

  const ProcessResult option = Kvrctl({"set", "127.0.6.1", "--locaton", "x", "--yes"});
  EXPECT_EQ(option.exit_status, 2);
  EXPECT_NE(option.err.find("unknown option --locaton; did you mean --location? (see kvrctl set "
                            "--help)"),
            std::string::npos)
      << option.err;
}

TEST_F(KvrctlCli, HelpCarriesExamplesAndSetListsTheTableColumns) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"scan", "--help"},
                                             {"info", "--help"},
                                             {"set", "--help"},
                                             {"locate", "--help"},
                                             {"reboot", "--help"},
                                             {"reset-defaults", "--help"},
                                             {"firmware", "--help"}}) {
    const ProcessResult r = Kvrctl(args);
    EXPECT_EQ(r.exit_status, 0) << args[0];
    const size_t examples = r.out.find("Examples:\n");
    ASSERT_NE(examples, std::string::npos) << args[0] << "\n" << r.out;
    EXPECT_GE(std::count(r.out.begin() + static_cast<long>(examples), r.out.end(), '\n'), 3)
        << r.out;
  }
  const ProcessResult set = Kvrctl({"set", "--help"});
  for (const auto& column : kvr::fleet::SettingsTableColumns()) {
    EXPECT_NE(set.out.find(column), std::string::npos) << column;
  }
}

TEST_F(KvrctlCli, AnEmptyImageIsRefusedBeforeAnythingIsSent) {
  SimProcess& sim = Sim("127.0.6.1");
  const std::string empty = WriteFile("empty.bin", "");
  const ProcessResult r = Kvrctl({"firmware", "127.0.6.1", empty, "--yes"});
  EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("is empty"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sim.Journal(), "");
}

TEST_F(KvrctlCli, AMacThatTwoDevicesReportGetsNoRowAndNoKey) {
  SimProcess& a = Sim("127.0.6.1", {"--mac", "02:5E:91:C3:60:05"});
  SimProcess& b = Sim("127.0.6.2", {"--mac", "02:5E:91:C3:60:05"});
  const std::string key = WriteFile("sta.key", "newstakey1\n");
  const std::string csv = WriteFile("t.csv", "mac,sta_key_file\n02:5E:91:C3:60:05,sta.key\n");
  const ProcessResult r = Kvrctl({"set", "127.0.6.1", "127.0.6.2", "--from-csv", csv, "--yes"});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "127.0.6.1  FAILED  set: line 2: MAC 02:5E:91:C3:60:05 is reported by 127.0.6.1 and "
            "127.0.6.2; nothing sent\n"
            "127.0.6.2  FAILED  set: line 2: MAC 02:5E:91:C3:60:05 is reported by 127.0.6.1 and "
            "127.0.6.2; nothing sent\n");
  for (SimProcess* sim : {&a, &b}) {
    EXPECT_EQ(sim->Journal().find("5A 35 77 A5 5F"), std::string::npos) << sim->Journal();
    EXPECT_EQ(sim->FlashFile("/local/sta_key.cfg"), Bytes(kStaSecret));
  }
}

TEST_F(KvrctlCli, ALinkReplyNamingAnotherAddressIsRefused) {
  SimProcess& sim = Sim("127.0.6.1", {"--reported-address", "127.0.6.77"});
  const ProcessResult info = Kvrctl({"info", "127.0.6.1"});
  EXPECT_EQ(info.exit_status, 1);
  EXPECT_NE(info.err.find("reports the address 127.0.6.77"), std::string::npos) << info.err;
  EXPECT_EQ(info.out, "");
  const ProcessResult set = Kvrctl({"set", "127.0.6.1", "--location", "X", "--yes"});
  EXPECT_EQ(set.exit_status, 1);
  EXPECT_NE(set.out.find("127.0.6.1  FAILED  set: link: the device reports the address 127.0.6.77"),
            std::string::npos)
      << set.out;
  EXPECT_FALSE(sim.FlashFile("/local/locate.cfg"));
}

TEST_F(KvrctlCli, AnInfoTableIsTakenBackAsItIsWithItsFormulaTextsGuarded) {
  Sim("127.0.6.1", {"--location", "=HYPERLINK(\"http://x\")", "--ap-ssid", "+1+1", "--sta-ssid",
                    "'quoted", "--modbus-port", "1502", "--wifi-mode", "2"});
  const ProcessResult info = Kvrctl({"info", "127.0.6.1", "--csv"});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  EXPECT_NE(info.out.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(",'+1+1,"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(",-60,"), std::string::npos) << info.out;

  // A replacement at another address: the address cell changed, the mac cell cleared.
  SimProcess& spare = Sim("127.0.6.2", {"--mac", "02:5E:91:C3:62:02"});
  std::string table = info.out;
  const size_t row = table.find("\n127.0.6.1,02:5E:91:C3:60:01,");
  ASSERT_NE(row, std::string::npos) << table;
  table.replace(row, 29, "\n127.0.6.2,,");
  const std::string csv = WriteFile("backup.csv", "\xEF\xBB\xBF" + table);
  const ProcessResult r = Kvrctl({"set", "--from-csv", csv, "--yes"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(spare.FlashFile("/local/locate.cfg"), Bytes("=HYPERLINK(\"http://x\")"));
  EXPECT_EQ(spare.FlashFile("/local/ap_ssid.cfg"), Bytes("+1+1"));
  EXPECT_EQ(spare.FlashFile("/local/sta_ssid.cfg"), Bytes("'quoted"));
  EXPECT_EQ(spare.FlashFile("/local/mbport.cfg"), (Files{0x05, 0xDE}));
  EXPECT_EQ(spare.FlashFile("/local/sta_key.cfg"), Bytes(kStaSecret));  // its own key stays
  ExpectNoSecret(info);
  ExpectNoSecret(r);
}

TEST_F(KvrctlCli, SetSaysOnceThatARebootIsNeededAndFirmwareWarnsOfAnUnchangedVersion) {
  Sim("127.0.6.1", {"--reboot-ms", "300"});
  Sim("127.0.6.2");
  const ProcessResult set = Kvrctl({"set", "127.0.6.1", "127.0.6.2", "--location", "X", "--yes"});
  ASSERT_EQ(set.exit_status, 0) << set.err;
  const std::string note = "take effect when the device reboots";
  EXPECT_NE(set.err.find(note), std::string::npos) << set.err;
  EXPECT_EQ(set.err.find(note), set.err.rfind(note));
  const ProcessResult rebooted =
      Kvrctl({"set", "127.0.6.2", "--location", "Y", "--reboot", "--yes"});
  EXPECT_EQ(rebooted.err.find(note), std::string::npos) << rebooted.err;

  const std::string image = WriteFile("same.bin", std::string(1200, '\x33'));
  const ProcessResult fw = Kvrctl({"firmware", "127.0.6.1", image, "--yes"});
  EXPECT_EQ(fw.exit_status, 0) << fw.out << fw.err;
  EXPECT_NE(fw.err.find("warning: 127.0.6.1 reports firmware V01.07 after the update"),
            std::string::npos)
      << fw.err;
}

TEST_F(KvrctlCli, CtrlCFinishesTheFileUnderWayListsWhatWasDoneAndExits130) {
  // At the device's own pauses: the header waits its 1.5 s for the data, and Ctrl-C comes then.
  ASSERT_EQ(::unsetenv(kPauseDivisorVariable), 0);
  SimProcess& sim = Sim("127.0.6.1");
  // Modbus port first, then the location; Ctrl-C comes while the first header waits for its data.
  // Under wine the signal reaches the Windows program as the console's Ctrl-C.
  std::vector<std::string> args = KvrctlCommand(KVRCTL_PATH);
  args.insert(args.end(),
              {"set", "127.0.6.1", "--location", "North", "--modbus-port", "1502", "--yes"});
  std::chrono::steady_clock::time_point header_seen{};
  const ProcessResult r = RunProcess(args, {}, 60000, [&](pid_t pid) {
    if (sim.Journal().find("mbport") == std::string::npos) return false;
    header_seen = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    return true;
  });
  const auto after_header = std::chrono::steady_clock::now() - header_seen;
  EXPECT_EQ(r.exit_status, 130) << r.out << r.err;
  // The data went out only after the full header pause.
  EXPECT_GE(after_header, std::chrono::milliseconds(1400));
  EXPECT_EQ(r.out,
            "127.0.6.1  FAILED  set: interrupted after link, write /local/mbport.cfg; not done: "
            "write /local/locate.cfg\n");
  EXPECT_EQ(sim.FlashFile("/local/mbport.cfg"), (Files{0x05, 0xDE}));
  EXPECT_FALSE(sim.FlashFile("/local/locate.cfg"));
}

TEST_F(KvrctlCli, APauseDivisorOutOfRangeIsAUsageErrorAndNothingIsSent) {
  SimProcess& sim = Sim("127.0.6.1");
  for (const char* value : {"0", "101", "ten", "-5", "1000"}) {
    ASSERT_EQ(::setenv(kPauseDivisorVariable, value, 1), 0);
    const ProcessResult r = Kvrctl({"set", "127.0.6.1", "--location", "North", "--yes"});
    EXPECT_EQ(r.exit_status, 2) << value << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(kPauseDivisorVariable), std::string::npos) << value << ": " << r.err;
  }
  EXPECT_EQ(sim.Journal(), "");
  EXPECT_FALSE(sim.FlashFile("/local/locate.cfg"));
}

}  // namespace
}  // namespace kvr::testing
