// kvrctl as a program, against simulated devices on 127.0.6.x: what it prints, what it writes into
// the devices' flash, its exit status, and that it sends nothing when it refuses.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/change_csv.h"
#include "kvr_version.h"
#include "tests/kvrctl/run_process.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"

namespace kvr::testing {
namespace {

using Files = std::vector<uint8_t>;

// These are the keys each simulator started through Sim holds. ExpectNoSecret searches kvrctl's
// output for them, so they must be strings that do not turn up there by chance.
constexpr const char* kApSecret = "apsecret1";
constexpr const char* kStaSecret = "stasecret9";
// kvrctl runs its jobs at a tenth of the device pauses, as the setup page's suites do; the cases
// that need the device's timings clear the variable.
constexpr const char* kPauseDivisorVariable = "KVRCTL_TEST_PAUSE_DIVISOR";

// Each test starts simulators on loopback addresses, runs the real kvrctl binary against them, and
// then judges two sides: the program's output and exit status, and what the simulators' journals
// and flash files show. The fixture owns a temporary directory for key files, tables and images,
// and the simulators themselves. SetUp also puts the pause divisor into the environment, which the
// child processes inherit, so it must be set before kvrctl is run.
class KvrctlCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a simulator the test is skipped rather than failed. The skip leaves SetUp before the
    // directory is made, so dir_ stays empty, a state TearDown has to cope with because it still
    // runs after a skip.
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "KVR_SIM is not set";
    // mkdtemp replaces the six X in place, so it needs a writable buffer; the name is copied to
    // dir_ only once the directory exists.
    std::string dir = (std::filesystem::temp_directory_path() / "kvrctl-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    ASSERT_EQ(::setenv(kPauseDivisorVariable, "10", 1), 0);
  }
  void TearDown() override {
    ::unsetenv(kPauseDivisorVariable);
    // The simulators go first, before the directory is removed. The error code overload keeps a
    // failed removal from throwing out of TearDown, and the check on dir_ covers a test that was
    // skipped before it had a directory.
    sims_.clear();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  SimProcess& Sim(const std::string& address, std::vector<std::string> args = {}) {
    // The keys are put after the caller's own arguments, so a test that needs a device with no
    // keys, or with only one of them, has to use FactorySim instead.
    args.insert(args.end(), {"--ap-key", kApSecret, "--sta-key", kStaSecret});
    sims_.push_back(std::make_unique<SimProcess>(address, args));
    // A simulator that did not start fails the test with its own output, but the reference is
    // returned all the same and the test goes on.
    EXPECT_TRUE(sims_.back()->Started()) << sims_.back()->Output();
    return *sims_.back();
  }

  ProcessResult Kvrctl(std::vector<std::string> args, const std::string& stdin_text = {}) {
    // KvrctlCommand gives the words that start the program, which can be more than the path when
    // an emulator runs it. They go in front of the arguments. Standard input is the given text and
    // no terminal, which is why changing commands need --yes here.
    const auto command = KvrctlCommand(KVRCTL_PATH);
    args.insert(args.begin(), command.begin(), command.end());
    return RunProcess(args, stdin_text);
  }

  struct TerminalResult {
    // It also stays -1 when the fork fails or when kvrctl dies of a signal, since only a normal
    // exit fills it in.
    int exit_status = -1;  // -1: killed at the time-out
    std::string screen;    // what the terminal showed, escape sequences taken out
  };

  // Runs kvrctl on a pseudo-terminal of its own (under wine: its console) and types `typed` once
  // `prompt` shows. Wine draws a blank as "erase, cursor forward": a cursor forward counts as that
  // many blanks; other escape sequences are dropped.
  TerminalResult KvrctlOnTerminal(std::vector<std::string> args, const std::string& prompt,
                                  const std::string& typed, int timeout_ms = 60000) {
    const auto command = KvrctlCommand(KVRCTL_PATH);
    args.insert(args.begin(), command.begin(), command.end());
    // The pointers lead into the strings of args, so args must not be altered from here on. The
    // list ends with a null pointer, as execvp requires.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given instead of copying the text, so the string is an object
    // that outlives the call rather than a temporary.
    std::string locale = "LANG=C.UTF-8";
    int master = -1;
    // forkpty gives the child the new terminal as its standard input, output and error, so kvrctl
    // takes itself to be run by a person. The parent keeps the master side, where it reads the
    // screen and types. A child that cannot start the program exits with 127.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::putenv(locale.data());
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    TerminalResult result;
    if (pid < 0) return result;
    const char* emulator = std::getenv("KVRCTL_EMULATOR");
    // An emulator variable that is set but empty counts as none.
    const bool emulated = emulator != nullptr && *emulator != '\0';
    std::string raw;
    bool answered = false;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      // The wait is cut to 50 ms, so the deadline and the child's exit are looked at even while
      // nothing is printed. A read that fails or gives nothing adds nothing, and the loop goes on
      // to the exit check.
      if (::poll(&p, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) raw.append(buffer, static_cast<size_t>(got));
      }
      // The screen is made again from everything read so far, not from the last piece, because an
      // escape sequence or the prompt itself can be split between two reads.
      result.screen = Screen(raw);
      // Wine's console takes the terminal raw only when it first reads; a CR typed before that
      // would reach it as LF, a key other than Enter.
      if (!answered && result.screen.find(prompt) != std::string::npos &&
          (!emulated || TerminalIsRaw(master))) {
        // The flag keeps the answer from being typed again while the prompt is still on the
        // screen, which it is for the rest of the run.
        answered =
            ::write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
      }
      // WNOHANG makes this a look and not a wait. The status can be collected once only, so
      // `ended` records that it was, and the code after the loop knows whether a child is left to
      // kill.
      if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        // What is still on its way from the terminal.
        for (int i = 0; i < 20; ++i) {
          pollfd q{master, POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) break;
          char buffer[4096];
          const ssize_t got = ::read(master, buffer, sizeof buffer);
          if (got <= 0) break;
          raw.append(buffer, static_cast<size_t>(got));
        }
        break;
      }
    }
    // Past the deadline the child is killed and then waited for, so that no zombie is left behind.
    // The exit status keeps its -1.
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    }
    ::close(master);
    // The last pieces were added to the raw text after the screen was last made, so it is made
    // once more.
    result.screen = Screen(raw);
    return result;
  }

  static bool TerminalIsRaw(int master) {
    // On Linux the master side reports the settings the program made on its own side. Canonical
    // mode off is taken as raw; if the query fails the answer is no, and nothing is typed yet.
    termios mode{};
    return ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
  }

  static std::string Screen(const std::string& raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Carriage returns are dropped, so a line ended by CR LF, as a terminal shows it, compares
      // equal to one ended by LF.
      if (raw[i] == '\r') continue;
      if (raw[i] != '\x1b') {
        text += raw[i];
        continue;
      }
      // An escape that does not open a bracket sequence is dropped alone, and the character after
      // it is kept as text.
      if (i + 1 >= raw.size() || raw[i + 1] != '[') continue;
      // A bracket sequence runs through its parameters to a final byte from 0x40 to 0x7E. If the
      // text ends before that byte, the rest has not arrived yet and is left out; the next call
      // sees it whole.
      size_t end = i + 2;
      while (end < raw.size() && !(raw[end] >= 0x40 && raw[end] <= 0x7E)) ++end;
      if (end >= raw.size()) break;
      if (raw[end] == 'C') {
        // The count is what stands between the bracket and the C. "ab", escape, "[2Ccd" becomes
        // "ab", two blanks, "cd"; with no digits the cursor moves by one, as the terminal standard
        // has it.
        const std::string count = raw.substr(i + 2, end - i - 2);
        text.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
      // The loop's own increment then steps past the final byte, so no part of the sequence
      // reaches the text.
      i = end;
    }
    return text;
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    // The name may lead into a subdirectory, which must exist by then. A file of the same name is
    // replaced, and binary mode keeps line ends and control bytes as the test gave them. The
    // stream closes on return, so the content is complete when kvrctl opens the path.
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
  }

  static Files Bytes(const std::string& s) { return Files(s.begin(), s.end()); }

  static void ExpectNoSecret(const ProcessResult& r) {
    // Both streams are searched for the two keys the simulators hold and for two that tests write.
    // Another key, such as newstakey1 in the dry run, is not in this list and needs a check of its
    // own.
    for (const char* secret : {kApSecret, kStaSecret, "newapkey1", "wk123"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
    }
  }

  // A device with the given settings only (Sim gives every device its keys).
  SimProcess& FactorySim(const std::string& address, std::vector<std::string> args = {}) {
    sims_.push_back(std::make_unique<SimProcess>(address, args));
    EXPECT_TRUE(sims_.back()->Started()) << sims_.back()->Output();
    return *sims_.back();
  }

  // The three devices the LibreOffice table was saved from (tests/kvrctl/data/README.md).
  std::vector<SimProcess*> TableDevices() {
    return {&FactorySim("127.0.6.1", {"--location", "Hall A, north", "--static-ip",
                                      "10.0.0.5,255.255.255.0,10.0.0.1", "--reboot-ms", "300"}),
            &FactorySim("127.0.6.2",
                        {"--mac", "02:5E:91:C3:60:02", "--wifi-mode", "2", "--location", "-3 dock",
                         "--ap-key", kApSecret, "--modbus-port", "1502", "--reboot-ms", "300"}),
            &FactorySim("127.0.6.3", {"--mac", "02:5E:91:C3:60:03", "--sta-key-type", "0",
                                      "--model", "0xB6", "--reboot-ms", "300"})};
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search moves on by one character, not by the length of the match, so overlapping matches
    // count too: "aa" is found twice in "aaa". An empty search text is not for this helper.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string dir_;
  // Held by pointer, so the references Sim and FactorySim hand out stay good when the vector grows
  // and moves its elements. Destroying an element ends that simulator's use, which TearDown does
  // before it removes the directory.
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

TEST_F(KvrctlCli, ScanListsDevicesSortedByAddressAsTableJsonAndCsv) {
  // Started in the order 3, 1, 2, so an output sorted by address cannot come from the order of
  // starting.
  Sim("127.0.6.3", {"--model", "0xB3", "--mac", "02:5E:91:C3:63:03", "--location", "Dock 3",
                    "--firmware", "2.4", "--rssi", "-71"});
  Sim("127.0.6.1", {"--location", "Hall, A"});
  // A signal strength of 0 stands for no reading: the table shows a dash, JSON has null and the
  // CSV cell is empty. The location, not given, is blank in the table and in the CSV.
  Sim("127.0.6.2", {"--model", "0xB6", "--mac", "02:5E:91:C3:62:02", "--rssi", "0"});

  const ProcessResult table = Kvrctl({"scan", "127.0.6.0/28"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  const std::string expected_table =
      "ADDRESS    MAC                MODEL                  FIRMWARE  LOCATION  RSSI\n"
      "127.0.6.1  02:5E:91:C3:60:01  kVR-M410[4DI/3DO]      V01.07    Hall, A   -60 dBm\n"
      "127.0.6.2  02:5E:91:C3:62:02  kVR-M460[5AI]          V01.07              -\n"
      "127.0.6.3  02:5E:91:C3:63:03  kVR-M440[4DI/2AC SSR]  V02.04    Dock 3    -71 dBm\n";
  EXPECT_EQ(table.out, expected_table);
  // A /28 holds 16 addresses and 14 hosts, .1 to .14. The JSON run names the same 14 as a range,
  // so the three outputs describe the same scan. The summary goes to standard error and leaves the
  // table clean for scripts.
  EXPECT_NE(table.err.find("3 devices among 14 addresses"), std::string::npos) << table.err;

  const ProcessResult json = Kvrctl({"scan", "127.0.6.1-127.0.6.14", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  const auto records = nlohmann::json::parse(json.out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["address"], "127.0.6.1");
  EXPECT_EQ(records[0]["location"], "Hall, A");
  EXPECT_EQ(records[1]["rssi_dbm"], nullptr);
  EXPECT_EQ(records[2]["model"], "kVR-M440[4DI/2AC SSR]");
  // The code is a number in JSON and in the CSV: 0xB3 is the 179 in the third row below.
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
  // With --quiet even the summary line is gone, so standard error is empty and not merely short.
  EXPECT_EQ(csv.err, "");
  for (const auto* r : {&table, &json, &csv}) ExpectNoSecret(*r);
}

TEST_F(KvrctlCli, ASilentAddressIsWaitedOnOnlyUntilItsDeadline) {
  Sim("127.0.6.1");
  Sim("127.0.6.2", {"--silent"});
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = Kvrctl({"scan", "127.0.6.1-127.0.6.2", "--timeout-ms", "200", "--csv"});
  const auto took = std::chrono::steady_clock::now() - start;
  // An address that stays silent in a scan is no failure: it is left out of the list and the exit
  // status is still 0.
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("127.0.6.1,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("127.0.6.2,"), std::string::npos) << r.out;
  // Two passes of 200 ms for the silent one, and some room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(KvrctlCli, InfoReportsIdentityAndSettingsWithoutKeysAndFailsForTheUnreachable) {
  Sim("127.0.6.1", {"--static-ip", "10.1.2.3,255.255.0.0,10.1.0.1", "--modbus-port", "1502",
                    "--sta-ssid", "Plant", "--sta-key-type", "1", "--wifi-mode", "2"});
  // No simulator runs at 127.0.6.9. One failure among two targets makes the exit status 1, yet
  // both get a record in the order they were named, and the good one is complete.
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
  // The device's numbers come out as words: key type 1 is "wep" and mode 2 is "ap", as set on the
  // simulator above.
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
  // The simulator sends its replies in two parts. Reading the settings, a locate and a whole
  // firmware update then each have to wait for the rest before they judge a reply; the short
  // reboot keeps the update from taking long.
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
  // The key file ends with a line feed, while the flash is later expected to hold the nine
  // characters alone: the line end is not part of the key.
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
  // Each device's line names what changed on it, the key only as changed.
  std::string expected;
  // The changes are listed in a fixed order that is not the order of the options: the location was
  // given first and is named last.
  for (const char* a : {"127.0.6.1", "127.0.6.2", "127.0.6.3"}) {
    expected += std::string(a) +
                "  ok  set  pending reboot: ap_key: changed; ap_ssid: \"kVR-AP\" -> \"Fleet\"; "
                "static: off -> 10.1.2.3/255.255.0.0/10.1.0.1; modbus_port: 502 -> 1502; "
                "location: \"\" -> \"B\xC3\xBCro 7\"\n";
  }
  EXPECT_EQ(r.out, expected);
  for (SimProcess* sim : sims) {
    EXPECT_EQ(sim->FlashFile("/local/locate.cfg"), Bytes("B\xFCro 7"));  // Windows-1252
    EXPECT_EQ(sim->FlashFile("/local/ap_ssid.cfg"), Bytes("Fleet"));
    EXPECT_EQ(sim->FlashFile("/local/ap_key.cfg"), Bytes("newapkey1"));
    // The port is stored as two bytes, high byte first: 1502 is 5 x 256 + 222, so 0x05 and 0xDE.
    EXPECT_EQ(sim->FlashFile("/local/mbport.cfg"), (Files{0x05, 0xDE}));
    // Twelve bytes without separators: four of address, four of mask, four of gateway.
    EXPECT_EQ(sim->FlashFile("/local/sta_ip.cfg"),
              (Files{10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1}));
    EXPECT_EQ(sim->Journal().find("rejected"), std::string::npos) << sim->Journal();
  }
  ExpectNoSecret(r);
}

TEST_F(KvrctlCli, SecretsComeFromStandardInputAndStationOpenDeletesTheKey) {
  SimProcess& sim = Sim("127.0.6.1");
  // The key has to be there at the start, or its absence at the end would not show that the
  // command deleted it.
  ASSERT_TRUE(sim.FlashFile("/local/sta_key.cfg"));
  const ProcessResult r = Kvrctl(
      {"set", "127.0.6.1", "--web-key-file", "-", "--sta-key-type", "open", "--json", "--yes"},
      "wk123\n");
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const auto records = nlohmann::json::parse(r.out);
  EXPECT_EQ(records[0]["ok"], true);
  EXPECT_EQ(sim.FlashFile("/local/web_key.cfg"), Bytes("wk123"));
  EXPECT_FALSE(sim.FlashFile("/local/sta_key.cfg"));
  // The key type is a file of one byte with the value 0. It is written, while the key's own file
  // is removed.
  EXPECT_EQ(sim.FlashFile("/local/sta_keyT.cfg"), Files{0});
  EXPECT_FALSE(sim.FlashFile("/local/sta_ssid.cfg"));  // the SSID did not change
  ExpectNoSecret(r);
}

TEST_F(KvrctlCli, FromCsvAppliesARowPerDeviceMatchedByAddressOrMac) {
  SimProcess& first = Sim("127.0.6.1");
  SimProcess& second = Sim("127.0.6.2", {"--mac", "02:5E:91:C3:62:02"});
  SimProcess& third = Sim("127.0.6.3", {"--mac", "02:5E:91:C3:63:03"});
  // The first row names its device by address, the second by MAC in lower case. An empty cell
  // means no change, so the first device gets no port file and the second no location. The third
  // device is a target without a row and is left alone.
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
            "127.0.6.2  ok  set  pending reboot: location: \"\" -> \"South\"\n"
            "02:5E:91:C3:6F:0F  FAILED  set: line 2: no device with this MAC among the targets\n")
      << m.err;
  const ProcessResult j =
      Kvrctl({"set", "127.0.6.1-127.0.6.3", "--from-csv", missing, "--yes", "--json"});
  EXPECT_EQ(j.exit_status, 1);
  const auto records = nlohmann::json::parse(j.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["ok"], true);
  EXPECT_EQ(records[1]["ok"], false);
  // No device answered for this row, so its record carries the MAC from the table and a null
  // address instead of an invented one.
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
    // A table that contradicts itself is a usage error with status 2 and no result lines, unlike a
    // row that matches no device, which fails alone with status 1.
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
  // One device takes the image as sent, the other spoils it on arrival. Both run in the same
  // command, which shows that the failure of one neither stops the other nor is hidden by it: the
  // exit status is 1.
  SimProcess& good = Sim("127.0.6.1", {"--reboot-ms", "300"});
  SimProcess& bad = Sim("127.0.6.2", {"--model", "0xB6", "--corrupt-upload", "--reboot-ms", "300"});
  std::string image(3000, '\0');
  // Multiplying by 7 goes through all 256 byte values before it repeats: index 36 gives 252 and
  // index 37 gives 259, cut to 3. A dropped or swapped byte would therefore show in the
  // comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  const std::string path = WriteFile("image.bin", image);

  // Two models: the image is said to be for both.
  const ProcessResult r = Kvrctl(
      {"firmware", "127.0.6.1", "127.0.6.2", path, "--parallel", "2", "--any-model", "--yes"});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("127.0.6.1  ok  firmware V01.07 -> V01.07"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("127.0.6.2  FAILED  firmware: verification failed"), std::string::npos)
      << r.out;
  EXPECT_EQ(good.FlashFile("/sys/mcuimg.bin"), Bytes(image));
  EXPECT_NE(good.Journal().find("5A 35 77 A5 2D # reboot"), std::string::npos);
  // A device whose image did not verify must keep running what it has, so the reboot command may
  // not appear in its journal at all.
  EXPECT_EQ(bad.Journal().find("5A 35 77 A5 2D"), std::string::npos) << bad.Journal();
  // The model decides the header: 0xB6 is no known model, so the image goes as CMD_WRITE_IMAGE.
  EXPECT_NE(bad.Journal().find("5A 35 77 A5 5A 00 00 0B B8"), std::string::npos);

  // A single target has a single model, so --any-model is not needed here. The first update
  // rebooted the device, and this one shows that it can be reached and updated again.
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
    // RunProcess gives no terminal, so there is nobody to ask. The command must stop with a usage
    // error that names --yes instead of waiting for an answer or taking silence as consent.
    const ProcessResult r = Kvrctl(args);
    EXPECT_EQ(r.exit_status, 2) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
  }
  // One check after the loop covers the eight commands, because the journal keeps what any of them
  // had sent.
  EXPECT_EQ(sim.Journal(), "");
}

// Typed at the console: Enter ends the answer with CR on Windows. The device text in the question
// comes out whole (UTF-8 written in pieces would show as two marks per letter).
TEST_F(KvrctlCli, AYesTypedAtTheTerminalProceedsAndAnythingElseCancels) {
  SimProcess& sim = Sim("127.0.6.1");
  // The literal is split before the d because a hex escape takes as many hex digits as follow:
  // "\xBCd" would be read as one number too large for a byte.
  const std::string place =
      "Caf\xC3\xA9 S\xC3\xBC"
      "d";
  struct Case {
    std::string typed;
    bool proceeds;
  };
  // The three ways to say yes and two ways to decline run against the same device, so its flash
  // carries over from one case to the next. A bare Enter takes the default, which is no.
  for (const Case& c : std::vector<Case>{
           {"y\r", true}, {"yes\r", true}, {"Y\r", true}, {"n\r", false}, {"\r", false}}) {
    // The length of the typed text, with its CR, makes each accepted location differ from the one
    // before: 2 for "y", 4 for "yes", then 2 again for "Y". The question thus has a real change to
    // show each time.
    const std::string number = std::to_string(c.typed.size());
    const std::string location = c.proceeds ? place + " " + number : "X";
    // The device keeps its texts in Latin-1.
    const std::string stored =
        "Caf\xE9 S\xFC"
        "d " +
        number;
    const TerminalResult r =
        KvrctlOnTerminal({"set", "127.0.6.1", "--location", location}, "Proceed? [y/N]", c.typed);
    // Declining gives status 1, which scripts can tell from the 2 of a command refused before any
    // question.
    EXPECT_EQ(r.exit_status, c.proceeds ? 0 : 1) << c.typed << "\n" << r.screen;
    // The question shows the change as "before" -> "after".
    EXPECT_NE(r.screen.find("-> \"" + location + "\""), std::string::npos) << r.screen;
    // The two sides are compared as truth values: "cancelled" must be absent when the change
    // proceeds and present when it does not.
    EXPECT_EQ(r.screen.find("cancelled") == std::string::npos, c.proceeds) << r.screen;
    const auto written = sim.FlashFile("/local/locate.cfg");
    if (c.proceeds) {
      ASSERT_TRUE(written) << r.screen;
      EXPECT_EQ(std::string(written->begin(), written->end()), stored);
    } else {
      // The earlier accepted cases have already written a location, so the file usually exists
      // here. What matters is that it does not hold the X of the declined change.
      EXPECT_TRUE(!written || std::string(written->begin(), written->end()) != "X");
    }
  }
}

TEST_F(KvrctlCli, InvalidInputIsRefusedBeforeAnythingIsSent) {
  SimProcess& sim = Sim("127.0.6.1");
  // Seven characters, one fewer than the shortest WPA passphrase. The 123456 below is one longer
  // than the web key wk123, which another test stores with success.
  const std::string short_key = WriteFile("short.key", "1234567\n");
  const std::string long_web_key = WriteFile("web.key", "123456");
  // The first line would be a good key by itself. The second line makes the file unusable, so the
  // key may not be cut at the line end and sent.
  const std::string two_lines = WriteFile("two.key", "12345678\nmore\n");
  // One byte more than 2 MiB, which is 2097152 bytes.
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
    // With --yes given, a refusal cannot come from the lack of consent and must come from the
    // input itself. It is taken off again for info and scan, which change nothing.
    args.push_back("--yes");
    if (args[0] == "info" || args[0] == "scan") args.pop_back();
    const ProcessResult r = Kvrctl(args);
    std::string shown;
    // Each argument is cut to 40 characters for the failure message.
    for (const auto& a : args) shown += a.substr(0, 40) + " ";
    EXPECT_EQ(r.exit_status, 2) << shown << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // The short key and the start of the two-line key are both 1234567, so this shows that an
    // error about a key file does not quote the file. The next check does the same for the escape
    // character in a table cell, which could steer the user's terminal.
    EXPECT_EQ(r.err.find("1234567"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
  }
  EXPECT_EQ(sim.Journal(), "");
}

TEST_F(KvrctlCli, AKeyTypedOnTheCommandLineIsNeverRepeated) {
  // The cases below spell the same text out again. The two have to stay equal, or the search for
  // it in the messages would prove nothing.
  constexpr const char* kTyped = "hunter2key";
  struct Case {
    std::vector<std::string> args;
    const char* named;  // what the message names instead
  };
  // The key is tried joined to its option and as a separate word, before the command and after it,
  // under an option of another name, and in the place of a key file's name. No simulator is
  // started, since the command line alone decides.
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
    // Exactly one line: the message is not followed by a usage text or a second error that could
    // carry the typed words along.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(KvrctlCli, VersionUnknownCommandsAndMisspeltOptionsAreNamed) {
  const ProcessResult version = Kvrctl({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, std::string("kvrctl ") + kVersion + "\n");

  // Two swapped letters are close enough to a command to suggest it. The word in the next case is
  // near none, so the message lists the commands instead.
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
    // The line end of the heading is counted as well, so three means at least two lines of
    // examples below it.
    EXPECT_GE(std::count(r.out.begin() + static_cast<long>(examples), r.out.end(), '\n'), 3)
        << r.out;
  }
  const ProcessResult set = Kvrctl({"set", "--help"});
  // The names come from the code that reads the tables, not from a copy kept here. A column added
  // there without a word in the help text fails this test.
  for (const auto& column : kvr::fleet::SettingsTableColumns()) {
    EXPECT_NE(set.out.find(column), std::string::npos) << column;
  }
}

TEST_F(KvrctlCli, AnEmptyImageIsRefusedBeforeAnythingIsSent) {
  SimProcess& sim = Sim("127.0.6.1");
  const std::string empty = WriteFile("empty.bin", "");
  // --yes is given and the device is there to be asked, so only the size of the image is left as
  // the reason. It is found from the file alone, and the journal stays empty.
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
  // The key file is named without a path and is found beside the table, as WriteFile puts both
  // into the same directory.
  const std::string csv = WriteFile("t.csv", "mac,sta_key_file\n02:5E:91:C3:60:05,sta.key\n");
  const ProcessResult r = Kvrctl({"set", "127.0.6.1", "127.0.6.2", "--from-csv", csv, "--yes"});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  // One row leads to two result lines, because each device that reports the MAC could be the one
  // meant. Choosing either could give the key to the wrong device, so both fail and both addresses
  // are named.
  EXPECT_EQ(r.out,
            "127.0.6.1  FAILED  set: line 2: MAC 02:5E:91:C3:60:05 is reported by 127.0.6.1 and "
            "127.0.6.2; nothing sent\n"
            "127.0.6.2  FAILED  set: line 2: MAC 02:5E:91:C3:60:05 is reported by 127.0.6.1 and "
            "127.0.6.2; nothing sent\n");
  for (SimProcess* sim : {&a, &b}) {
    EXPECT_EQ(sim->Journal().find("5A 35 77 A5 5F"), std::string::npos) << sim->Journal();
    // The station key is still the one the simulator was started with, which shows that the new
    // key reached neither device.
    EXPECT_EQ(sim->FlashFile("/local/sta_key.cfg"), Bytes(kStaSecret));
  }
}

TEST_F(KvrctlCli, ALinkReplyNamingAnotherAddressIsRefused) {
  SimProcess& sim = Sim("127.0.6.1", {"--reported-address", "127.0.6.77"});
  const ProcessResult info = Kvrctl({"info", "127.0.6.1"});
  EXPECT_EQ(info.exit_status, 1);
  EXPECT_NE(info.err.find("reports the address 127.0.6.77"), std::string::npos) << info.err;
  // A plain info puts the failure on standard error and prints nothing else. In the set below the
  // same failure is a result line on standard output.
  EXPECT_EQ(info.out, "");
  const ProcessResult set = Kvrctl({"set", "127.0.6.1", "--location", "X", "--yes"});
  EXPECT_EQ(set.exit_status, 1);
  EXPECT_NE(set.out.find("127.0.6.1  FAILED  set: link: the device reports the address 127.0.6.77"),
            std::string::npos)
      << set.out;
  EXPECT_FALSE(sim.FlashFile("/local/locate.cfg"));
}

TEST_F(KvrctlCli, AnInfoTableIsTakenBackAsItIsWithItsFormulaTextsGuarded) {
  // The three texts begin with characters that matter to a spreadsheet or to the guard itself: an
  // equals sign, a plus sign, and an apostrophe that belongs to the name and has to survive the
  // way out and back.
  Sim("127.0.6.1", {"--location", "=HYPERLINK(\"http://x\")", "--ap-ssid", "+1+1", "--sta-ssid",
                    "'quoted", "--modbus-port", "1502", "--wifi-mode", "2"});
  const ProcessResult info = Kvrctl({"info", "127.0.6.1", "--csv"});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  EXPECT_NE(info.out.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(",'+1+1,"), std::string::npos) << info.out;
  // The guard is for texts only. The signal strength also starts with a sign but stays a plain
  // number.
  EXPECT_NE(info.out.find(",-60,"), std::string::npos) << info.out;

  // A replacement at another address: the address cell changed, the mac cell cleared.
  SimProcess& spare = Sim("127.0.6.2", {"--mac", "02:5E:91:C3:62:02"});
  std::string table = info.out;
  const size_t row = table.find("\n127.0.6.1,02:5E:91:C3:60:01,");
  ASSERT_NE(row, std::string::npos) << table;
  // The 29 characters replaced are the line feed, the 9 of the address, a comma, the 17 of the MAC
  // and another comma. With the old MAC left in place, the row would still name the first device.
  table.replace(row, 29, "\n127.0.6.2,,");
  const std::string csv = WriteFile("backup.csv", "\xEF\xBB\xBF" + table);
  // No TARGET is given, so the devices to change are taken from the table's own addresses. The
  // byte order mark in front of the first heading must not become part of its name, or the address
  // column would not be found.
  const ProcessResult r = Kvrctl({"set", "--from-csv", csv, "--yes"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(spare.FlashFile("/local/locate.cfg"), Bytes("=HYPERLINK(\"http://x\")"));
  EXPECT_EQ(spare.FlashFile("/local/ap_ssid.cfg"), Bytes("+1+1"));
  EXPECT_EQ(spare.FlashFile("/local/sta_ssid.cfg"), Bytes("'quoted"));
  EXPECT_EQ(spare.FlashFile("/local/mbport.cfg"), (Files{0x05, 0xDE}));
  // The table says which type of key is in use but carries no key, so taking it back cannot
  // overwrite the one the replacement holds.
  EXPECT_EQ(spare.FlashFile("/local/sta_key.cfg"), Bytes(kStaSecret));  // its own key stays
  ExpectNoSecret(info);
  ExpectNoSecret(r);
}

// Standard output stays plain UTF-8 for scripts; --bom makes a file for a spreadsheet program,
// which reads a table without the mark in the PC's ANSI code page. Either goes back through
// --from-csv.
TEST_F(KvrctlCli, ByteOrderMarkOnlyWhenAskedForAndTakenBack) {
  SimProcess& sim = Sim("127.0.6.1", {"--location", "Hall"});
  const std::string bom = "\xEF\xBB\xBF";
  std::string plain_info;
  struct Case {
    std::vector<std::string> args;
    bool marked;
  };
  // The order counts: the plain info has to run before the marked one, which is compared with it.
  // The location is changed only after both were read.
  for (const Case& c : {Case{{"scan", "127.0.6.1", "--csv"}, false},
                        Case{{"scan", "127.0.6.1", "--csv", "--bom"}, true},
                        Case{{"info", "127.0.6.1", "--csv"}, false},
                        Case{{"info", "127.0.6.1", "--csv", "--bom"}, true}}) {
    const ProcessResult r = Kvrctl(c.args);
    ASSERT_EQ(r.exit_status, 0) << c.args[0] << " " << c.args.size() << r.err;
    // Searching backwards from position 0 can match at the very start only, so this checks how the
    // output begins.
    EXPECT_EQ(r.out.rfind(c.marked ? bom + "address," : "address,", 0), 0u) << r.out;
    // The mark is three bytes long, so the search starts behind it. A second mark, for example one
    // per row, would be found.
    EXPECT_EQ(r.out.find(bom, c.marked ? 3 : 0), std::string::npos) << r.out;
    if (c.args[0] == "info" && !c.marked) plain_info = r.out;
    if (c.args[0] == "info" && c.marked) {
      EXPECT_EQ(r.out, bom + plain_info);
      std::string table = r.out;
      const size_t hall = table.find(",Hall,");
      ASSERT_NE(hall, std::string::npos) << table;
      table.replace(hall, 6, ",Lager,");
      const ProcessResult set =
          Kvrctl({"set", "--from-csv", WriteFile("marked.csv", table), "--yes"});
      ASSERT_EQ(set.exit_status, 0) << set.out << set.err;
    }
  }
  EXPECT_EQ(sim.FlashFile("/local/locate.cfg"), Bytes("Lager"));
  // The mark belongs to a table.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"scan", "127.0.6.1", "--bom"},
        std::vector<std::string>{"info", "127.0.6.1", "--json", "--bom"}}) {
    const ProcessResult r = Kvrctl(args);
    EXPECT_EQ(r.exit_status, 2) << args.back() << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(KvrctlCli, SetSaysOnceThatARebootIsNeededAndFirmwareWarnsOfAnUnchangedVersion) {
  Sim("127.0.6.1", {"--reboot-ms", "300"});
  Sim("127.0.6.2");
  const ProcessResult set = Kvrctl({"set", "127.0.6.1", "127.0.6.2", "--location", "X", "--yes"});
  ASSERT_EQ(set.exit_status, 0) << set.err;
  const std::string note = "take effect when the device reboots";
  EXPECT_NE(set.err.find(note), std::string::npos) << set.err;
  // The first and the last place found are the same, so the note stands once for the whole run
  // although two devices need the reboot.
  EXPECT_EQ(set.err.find(note), set.err.rfind(note));
  const ProcessResult rebooted =
      Kvrctl({"set", "127.0.6.2", "--location", "Y", "--reboot", "--yes"});
  EXPECT_EQ(rebooted.err.find(note), std::string::npos) << rebooted.err;

  const std::string image = WriteFile("same.bin", std::string(1200, '\x33'));
  // The simulator reports the same version after an update. The image did arrive, so the status is
  // 0 and the unchanged version is told as a warning.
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
    // The journal is asked again and again while kvrctl runs. Its first mention of the port file
    // means that the header has arrived, and only then is the signal sent; returning true tells
    // that the interruption is done.
    if (sim.Journal().find("mbport") == std::string::npos) return false;
    header_seen = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    return true;
  });
  const auto after_header = std::chrono::steady_clock::now() - header_seen;
  // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
  EXPECT_EQ(r.exit_status, 130) << r.out << r.err;
  // The data went out only after the full header pause.
  EXPECT_GE(after_header, std::chrono::milliseconds(1400));
  // The line separates what is done from what is left, so that a user knows the state of the
  // device. The started port file is completed and counts as done; the location was not begun.
  EXPECT_EQ(r.out,
            "127.0.6.1  FAILED  set: interrupted after link, write /local/mbport.cfg; not done: "
            "write /local/locate.cfg\n");
  EXPECT_EQ(sim.FlashFile("/local/mbport.cfg"), (Files{0x05, 0xDE}));
  EXPECT_FALSE(sim.FlashFile("/local/locate.cfg"));
}

TEST_F(KvrctlCli, EveryTableTheProjectWritesGoesBackInAndChangesNothing) {
  const std::vector<SimProcess*> sims = TableDevices();
  const std::string all = "127.0.6.1-127.0.6.3";
  // The table is read while the devices are untouched. It is then given back like the others, so
  // what info prints must be accepted by set in every column.
  const ProcessResult info = Kvrctl({"info", "--csv", "127.0.6.1", "127.0.6.2", "127.0.6.3"});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  struct Table {
    const char* name;
    std::string text;
  };
  const std::vector<Table> tables = {
      {"info --csv", info.out},
      {"LibreOffice", ReadText(std::string(KVR_TEST_DATA) + "/libreoffice-info.csv")},
      // The desktop app's "Export list...".
      {"desktop export",
       "address,model,location,mac,firmware\r\n"
       "127.0.6.1,kVR-M410[4DI/3DO],\"Hall A, north\",02:5E:91:C3:60:01,V01.07\r\n"
       "127.0.6.2,kVR-M410[4DI/3DO],'-3 dock,02:5E:91:C3:60:02,V01.07\r\n"},
      // The dashboard's "Export CSV": the record's columns, then online and last_seen.
      {"dashboard export",
       "address,mac,model,model_code,firmware,location,rssi_dbm,model_name,known_model,ap_ssid,"
       "ap_key_type,sta_ssid,sta_key_type,wifi_mode,modbus_port,static_ip_enabled,static_ip,"
       "static_mask,static_gateway,online,last_seen\r\n"
       "127.0.6.3,02:5E:91:C3:60:03,kVR-M460[5AI],182,V01.07,,-60,Unknow Device??,false,kVR-AP,"
       "open,VexaHUB,open,station,502,false,0.0.0.0,0.0.0.0,0.0.0.0,true,"
       "2027-01-02T10:00:00Z\r\n"},
  };
  // The four tables go in one after the other against the same devices. That works only because
  // none of them changes anything, which the journals confirm after the loop.
  for (const Table& t : tables) {
    const std::string csv = WriteFile("table.csv", t.text);
    const ProcessResult r = Kvrctl({"set", all, "--from-csv", csv, "--yes"});
    EXPECT_EQ(r.exit_status, 0) << t.name << "\n" << r.out << r.err;
    // The heading accounts for one line end, so the rest is the number of rows: 3 for info, 2 for
    // the desktop export and 1 for the dashboard's. Targets without a row get no line.
    EXPECT_EQ(Count(r.out, "  ok  set  unchanged\n"), Count(t.text, "\n") - 1) << t.name << r.out;
  }
  for (SimProcess* sim : sims) {
    EXPECT_EQ(sim->Journal().find("# header"), std::string::npos) << sim->Journal();
    EXPECT_EQ(sim->Journal().find("reboot"), std::string::npos) << sim->Journal();
  }

  // One location edited in the spreadsheet's file: that one file goes to that one device.
  std::string edited = tables[1].text;
  const size_t at = edited.find("Hall A, north");
  ASSERT_NE(at, std::string::npos);
  // Only the 13 characters of the text are replaced, so any quotes the spreadsheet put around the
  // cell stay.
  edited.replace(at, 13, "Dock 3");
  const ProcessResult r =
      Kvrctl({"set", all, "--from-csv", WriteFile("edited.csv", edited), "--yes"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "127.0.6.1  ok  set  pending reboot: location: \"Hall A, north\" -> \"Dock 3\"\n"
            "127.0.6.2  ok  set  unchanged\n"
            "127.0.6.3  ok  set  unchanged\n");
  // One header means one file sent, although the row carries values for the other columns too:
  // cells equal to what the device has are not written again.
  EXPECT_EQ(Count(sims[0]->Journal(), "# header"), 1u) << sims[0]->Journal();
  EXPECT_EQ(sims[0]->FlashFile("/local/locate.cfg"), Bytes("Dock 3"));
  for (SimProcess* sim : {sims[1], sims[2]}) {
    EXPECT_EQ(sim->Journal().find("# header"), std::string::npos) << sim->Journal();
  }
}

TEST_F(KvrctlCli, ADryRunShowsBeforeAndAfterAndARebootIsReadBack) {
  SimProcess& sim = Sim("127.0.6.1", {"--location", "Hall A", "--reboot-ms", "300"});
  // No --yes is given and there is no terminal, yet the command runs: a dry run changes nothing
  // and so has nothing to confirm. It does connect, to learn the values it shows as "before".
  const ProcessResult dry = Kvrctl({"set", "127.0.6.1", "--location", "Dock 3", "--sta-key-file",
                                    WriteFile("sta.key", "newstakey1\n"), "--dry-run"});
  ASSERT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "127.0.6.1  ok  set  would change: sta_key: changed; location: \"Hall A\" -> "
            "\"Dock 3\"\n");
  EXPECT_EQ(sim.Journal().find("# header"), std::string::npos) << sim.Journal();
  EXPECT_EQ(dry.out.find("newstakey1"), std::string::npos);

  const ProcessResult set =
      Kvrctl({"set", "127.0.6.1", "--location", "Dock 3", "--reboot", "--yes", "--json"});
  ASSERT_EQ(set.exit_status, 0) << set.out << set.err;
  const auto records = nlohmann::json::parse(set.out);
  // The state is "verified" only because the device was read again after its reboot and showed the
  // new location; without --reboot the change would be pending.
  EXPECT_EQ(records[0]["state"], "verified") << set.out;
  EXPECT_EQ(records[0]["pending"], false);
  // The dry run's, then the set's before and after the reboot.
  EXPECT_EQ(Count(sim.Journal(), "# link"), 3u) << sim.Journal();

  // Already as asked: no write, no reboot.
  const ProcessResult again =
      Kvrctl({"set", "127.0.6.1", "--location", "Dock 3", "--reboot", "--yes"});
  EXPECT_EQ(again.out, "127.0.6.1  ok  set  unchanged\n") << again.err;
  // The count is still the 1 of the earlier run. --reboot reboots a device to bring changes into
  // effect, so with nothing changed it has no work.
  EXPECT_EQ(Count(sim.Journal(), "# reboot"), 1u) << sim.Journal();
}

TEST_F(KvrctlCli, ATableStaysWithinItsTargetsAndItsKeyFilesWithinItsDirectory) {
  SimProcess& first = Sim("127.0.6.1");
  SimProcess& second = Sim("127.0.6.2", {"--mac", "02:5E:91:C3:62:02"});
  // The row names a running device that the command line did not name. The TARGETs limit what a
  // table may touch, and the whole command is refused with the line that oversteps.
  const std::string outside = WriteFile("outside.csv", "address,location\n127.0.6.2,X\n");
  const ProcessResult r = Kvrctl({"set", "127.0.6.1", "--from-csv", outside, "--yes"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("line 2: 127.0.6.2 is not among the TARGETs"), std::string::npos) << r.err;

  std::filesystem::create_directory(dir_ + "/table");
  WriteFile("beside.key", "newapkey1\n");  // beside the table's directory, not in it
  std::filesystem::create_symlink("/etc/passwd", dir_ + "/table/link.key");
  // The same file is reached once by a relative path that climbs out and once by an absolute path.
  // The link has a plain name inside the directory but leads to a file outside it.
  std::vector<std::string> keys{"../beside.key", dir_ + "/beside.key"};
  // Wine shows a POSIX symbolic link to a Windows program as the file it names: kvrctl.exe cannot
  // see the link there, so only a native kvrctl is asked about it.
  if (std::getenv("KVRCTL_EMULATOR") == nullptr) keys.push_back("link.key");
  for (const std::string& key : keys) {
    const std::string csv =
        WriteFile("table/keys.csv", "address,ap_key_file\n127.0.6.1," + key + "\n");
    const ProcessResult k = Kvrctl({"set", "--from-csv", csv, "--yes"});
    EXPECT_EQ(k.exit_status, 2) << key;
    EXPECT_NE(k.err.find("access-point key: its file must be in the table's directory"),
              std::string::npos)
        << k.err;
    // The linked file has "root" in it on an ordinary system, so the word in a message would mean
    // that its content was shown.
    EXPECT_EQ(k.err.find("root"), std::string::npos) << k.err;
  }
  EXPECT_EQ(first.Journal().find("# header"), std::string::npos) << first.Journal();
  EXPECT_EQ(second.Journal().find("# header"), std::string::npos) << second.Journal();

  // What a file holds is not told: not its length, not its lines.
  const std::string csv =
      WriteFile("table/keys.csv", "address,ap_key_file\n127.0.6.1,../beside.key\n");
  // The same path that was refused above is accepted once the user allows it by option, so the
  // refusal was about the place and not about the key.
  const ProcessResult allowed = Kvrctl({"set", "--from-csv", csv, "--allow-key-paths", "--yes"});
  EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
  EXPECT_EQ(first.FlashFile("/local/ap_key.cfg"), Bytes("newapkey1"));
  // Both files lie inside the table's directory, so the place is in order and the content is what
  // gets them refused: one key is 20 characters long, the other file has two lines.
  WriteFile("table/long.key", std::string(20, 'k') + "\n");
  WriteFile("table/lines.key", "abcdefgh1\nabcdefgh2\n");
  for (const char* key : {"long.key", "lines.key"}) {
    const std::string t =
        WriteFile("table/keys.csv", std::string("address,ap_key_file\n127.0.6.1,") + key + "\n");
    const ProcessResult k = Kvrctl({"set", "--from-csv", t, "--yes"});
    EXPECT_EQ(k.exit_status, 2) << key;
    EXPECT_EQ(k.err.find("20"), std::string::npos) << k.err;
    EXPECT_EQ(k.err.find("line\n"), std::string::npos) << k.err;
    EXPECT_EQ(k.err.find("more than one"), std::string::npos) << k.err;
  }
}

// One HTTP request to 127.0.0.1:`port`; the response's status line and body, or "".
std::string HttpPost(int port, const std::string& path, const std::string& token,
                     const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A limit of ten seconds on each receive. A server that accepts the request and then stays
  // silent ends the loop below instead of hanging the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string response;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    // The length is given in bytes, and "Connection: close" asks the server to hang up after its
    // answer. That end of stream is what the receive loop waits for, so no response length has to
    // be parsed.
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it,
    // SIGPIPE would end the whole test program. The response is read only if the request went out
    // in full.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
    }
  }
  ::close(fd);
  // Everything received is returned as it came, headers included. It is empty if the socket, the
  // connection or the sending failed.
  return response;
}

TEST_F(KvrctlCli, ASecondCtrlCStopsServeAtOnceWhileAJobRuns) {
  // A device that stays away long after its reboot: the job waits for it to come back.
  Sim("127.0.6.1", {"--reboot-ms", "60000"});
  ChildProcess serve(
      {.args =
           [] {
             auto args = KvrctlCommand(KVRCTL_PATH);
             // Port 0 lets the system choose a free port, so tests running side by side do not
             // collide. The real port is then read from the address serve prints.
             args.insert(args.end(), {"serve", "--listen", "127.0.0.1:0", "--quiet"});
             return args;
           }(),
       .env = {"XDG_CONFIG_HOME=" + dir_ + "/config"},
       .merge_output = false});
  ASSERT_TRUE(serve.Started()) << serve.Problem();
  std::string out;  // the match points into it
  std::smatch url;
  // The printed address carries both things a request needs: the port and a token of 64 hex
  // digits.
  const std::regex printed(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The match holds positions inside the text, so the text is stored outside the lambda and
        // searched again each time it is replaced. Once the wait is over it is not changed any
        // more.
        out = serve.Output();
        return std::regex_search(out, url, printed);
      },
      10000))
      << serve.Errors();
  const int port = std::stoi(url[1]);
  const std::string token = url[2];
  const std::string started =
      HttpPost(port, "/api/set", token,
               R"({"targets": ["127.0.6.1"], "changes": {"location": "Dock 3"}, "reboot": true})");
  // 202 means accepted and not yet done: the job goes on in the server after the response.
  ASSERT_NE(started.find(" 202 "), std::string::npos) << started;
  // Once the reboot is in the journal, the job is waiting for a device that stays away for 60
  // seconds. It cannot finish by itself during the checks that follow, so an early end must come
  // from the signals.
  ASSERT_TRUE(WaitUntil(
      [&] { return serve.Running() && Count(sims_[0]->Journal(), "# reboot") > 0; }, 20000));

  ::kill(serve.Pid(), SIGINT);
  // The process is expected to be still running after a second. The message must also say how to
  // stop at once, or the user would take the wait for a hang.
  EXPECT_FALSE(serve.Wait(1000)) << "the first Ctrl-C waits for the job";
  EXPECT_NE(serve.Errors().find("Ctrl-C again to stop at once"), std::string::npos)
      << serve.Errors();
  const auto second = std::chrono::steady_clock::now();
  ::kill(serve.Pid(), SIGINT);
  ASSERT_TRUE(serve.Wait(3000)) << "a second Ctrl-C stops at once";
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(3));
  // The same status as for an interrupted set, although here the job was abandoned and not brought
  // to a clean point.
  EXPECT_EQ(serve.ExitStatus(), 130);
  EXPECT_NE(serve.Errors().find("stopped at once"), std::string::npos) << serve.Errors();
}

TEST_F(KvrctlCli, APauseDivisorOutOfRangeIsAUsageErrorAndNothingIsSent) {
  SimProcess& sim = Sim("127.0.6.1");
  // A number too small, two too large, a word and a negative number. Each is set over the value
  // from SetUp, and TearDown removes the variable afterwards. The message has to name it, since
  // nothing on the command line explains the refusal.
  for (const char* value : {"0", "101", "ten", "-5", "1000"}) {
    ASSERT_EQ(::setenv(kPauseDivisorVariable, value, 1), 0);
    const ProcessResult r = Kvrctl({"set", "127.0.6.1", "--location", "North", "--yes"});
    EXPECT_EQ(r.exit_status, 2) << value << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(kPauseDivisorVariable), std::string::npos) << value << ": " << r.err;
  }
  EXPECT_EQ(sim.Journal(), "");
  EXPECT_FALSE(sim.FlashFile("/local/locate.cfg"));
}

TEST_F(KvrctlCli, AnImageGoesOnlyToTheModelsAndVersionsItIsFor) {
  SimProcess& m410 = Sim("127.0.6.1", {"--reboot-ms", "300"});
  SimProcess& m430 =
      Sim("127.0.6.2", {"--model", "0xB2", "--mac", "02:5E:91:C3:62:02", "--reboot-ms", "300"});
  const std::string image = WriteFile("fw.bin", std::string(1500, '\x42'));
  const std::vector<std::string> both = {"firmware", "127.0.6.1", "127.0.6.2", image, "--yes"};

  // Two models and no word on which the image is for: refused before anything is sent.
  const ProcessResult mixed = Kvrctl(both);
  EXPECT_EQ(mixed.exit_status, 2);
  EXPECT_NE(mixed.err.find("the targets are of 2 models (kVR-M410: 1, kVR-M430: 1)"),
            std::string::npos)
      << mixed.err;

  std::vector<std::string> for_m410 = both;
  // Naming the model turns the refusal of the whole command into a failure of the one device that
  // does not fit. The other is updated, and the exit status is 1 for the mixed result.
  for_m410.insert(for_m410.end(), {"--for-models", "kVR-M410", "--json"});
  const ProcessResult r = Kvrctl(for_m410);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  const auto records = nlohmann::json::parse(r.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["state"], "version unchanged");  // the simulator keeps its version
  EXPECT_EQ(records[1]["state"], "failed");
  EXPECT_EQ(records[1]["error"], "image is for kVR-M410; 127.0.6.2 is kVR-M430; nothing sent");
  EXPECT_NE(r.err.find("firmware: 1 version unchanged, 1 failed"), std::string::npos) << r.err;
  // No header reached the second device, which bears out the "nothing sent" in its record.
  EXPECT_EQ(m430.Journal().find("# header"), std::string::npos) << m430.Journal();

  // The failed one again, from the run's records, now that the image is said to fit it.
  const std::string run = WriteFile("run.json", r.out);
  // No TARGET is given: the devices come from the saved records, and only the failed one is taken.
  // The model may be given by name or by code, here 0xB2 for the kVR-M430.
  const ProcessResult retry =
      Kvrctl({"firmware", "--retry-failed", run, image, "--for-models", "kVR-M410,0xB2", "--yes"});
  EXPECT_EQ(retry.exit_status, 0) << retry.out << retry.err;
  EXPECT_EQ(retry.out, "127.0.6.2  ok  firmware V01.07 -> V01.07\n");
  EXPECT_EQ(Count(m430.Journal(), "# header"), 1u) << m430.Journal();
  // The image in place of the records is not something that can be read as a run, so the command
  // is refused as misuse.
  EXPECT_EQ(Kvrctl({"firmware", "--retry-failed", image, image, "--yes"}).exit_status, 2);

  // Already at the image's version: left alone, unless forced.
  const size_t headers = Count(m410.Journal(), "# header");
  // 1.7 and V01.07 are the same version, so the comparison is by number and not by text. An
  // up-to-date device counts as a success.
  const ProcessResult same = Kvrctl({"firmware", "127.0.6.1", image, "--version", "1.7", "--yes"});
  EXPECT_EQ(same.exit_status, 0) << same.err;
  EXPECT_EQ(same.out, "127.0.6.1  ok  firmware  up to date V01.07\n");
  EXPECT_EQ(Count(m410.Journal(), "# header"), headers);
  const ProcessResult forced =
      Kvrctl({"firmware", "127.0.6.1", image, "--version", "1.7", "--force", "--yes"});
  EXPECT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_EQ(Count(m410.Journal(), "# header"), headers + 1);

  // An unknown model name, a version without its second part, and one whose second part is too
  // large. Each would leave unclear what the image is for, so the command stops with a usage
  // error.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--for-models", "kVR-M999"}, {"--version", "2"}, {"--version", "2.300"}}) {
    std::vector<std::string> args = {"firmware", "127.0.6.1", image, "--yes"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(Kvrctl(args).exit_status, 2) << bad[1];
  }
}

}  // namespace
}  // namespace kvr::testing
