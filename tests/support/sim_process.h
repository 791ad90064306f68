#pragma once
// Runs one kvr-sim process for a test: starts the binary named by KVR_SIM (a ChildProcess, so it
// ends with the test) with a fresh flash directory, waits for it to listen, reads its journal and
// flash files, and stops it and removes its directory at the end.
//
// KVR_SIM_PROGRAM, when set, names another simulator to run instead (such as kvr-sim.exe), through
// KVR_SIM_EMULATOR when that is set too (such as the Windows build's wine wrapper).
//
//   kvr::testing::SimProcess sim("127.0.0.2", {"--model", "0xB3"});
//   ASSERT_TRUE(sim.Started()) << sim.Output();
//   ... talk to 127.0.0.2:13577 ...
//   EXPECT_TRUE(sim.WaitForJournal("5A 35 77 A5 21"));

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace kvr::testing {

class SimProcess {
 public:
  static constexpr int kStartTimeoutMs = 10000;
  static constexpr int kStopTimeoutMs = 5000;

  // `open_file_limit` > 0: the simulator runs with at most that many descriptors (RLIMIT_NOFILE).
  explicit SimProcess(std::string address, std::vector<std::string> extra_args = {},
                      unsigned open_file_limit = 0)
      : address_(std::move(address)) {
    const char* binary = std::getenv("KVR_SIM");
    const char* other = std::getenv("KVR_SIM_PROGRAM");
    if (other != nullptr && *other != '\0') binary = other;
    if (binary == nullptr || *binary == '\0') {
      output_note_ = "KVR_SIM is not set";
      return;
    }
    std::string base_template =
        (std::filesystem::temp_directory_path() / "kvr-sim-test-XXXXXX").string();
    if (::mkdtemp(base_template.data()) == nullptr) {
      output_note_ = "cannot create a temporary directory";
      return;
    }
    base_dir_ = base_template;
    flash_dir_ = base_dir_ + "/flash";
    output_path_ = base_dir_ + "/output.txt";

    std::vector<std::string> args;
    if (Emulated()) args.emplace_back(std::getenv("KVR_SIM_EMULATOR"));
    args.insert(args.end(), {binary, "--address", address_, "--flash-dir", flash_dir_});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    child_ = std::make_unique<ChildProcess>(ChildOptions{
        .args = std::move(args), .output_path = output_path_, .open_file_limit = open_file_limit});
    if (!child_->Started()) {
      output_note_ = child_->Problem();
      return;
    }
    started_ = WaitForOutput("listening on", kStartTimeoutMs);
  }

  ~SimProcess() {
    Stop();
    if (!base_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(base_dir_, ec);
    }
  }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The simulator runs through an emulator (KVR_SIM_EMULATOR with KVR_SIM_PROGRAM).
  static bool Emulated() {
    const char* program = std::getenv("KVR_SIM_PROGRAM");
    const char* emulator = std::getenv("KVR_SIM_EMULATOR");
    return program != nullptr && *program != '\0' && emulator != nullptr && *emulator != '\0';
  }

  // The simulator printed its listening line within the start time-out.
  bool Started() const { return started_; }
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  std::string FlashDir() const { return flash_dir_; }

  // The journal: one line per connection, bytes received in hex ("5A 35 77 A5 21 00 00").
  std::string Journal() const { return ReadWhole(flash_dir_ + "/journal.log"); }
  // What the simulator printed (stdout and stderr), for failure messages.
  std::string Output() const { return output_note_ + ReadWhole(output_path_); }

  // A file of the device's flash by its device path ("/local/ap_ssid.cfg", "mcuimg.bin").
  std::optional<std::vector<uint8_t>> FlashFile(std::string device_path) const {
    while (!device_path.empty() && device_path.front() == '/') device_path.erase(0, 1);
    if (flash_dir_.empty() || device_path.empty() || device_path.find("..") != std::string::npos) {
      return std::nullopt;
    }
    std::ifstream in(flash_dir_ + "/" + device_path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Bounded waits, polling every 10 ms.
  bool WaitForJournal(const std::string& needle, int timeout_ms = 3000) const {
    return WaitUntil([&] { return Journal().find(needle) != std::string::npos; }, timeout_ms);
  }
  // Gives up at once when the simulator has ended.
  bool WaitForOutput(const std::string& needle, int timeout_ms = 3000) const {
    return WaitUntil(
               [&] {
                 const bool running = Running();
                 return ReadWhole(output_path_).find(needle) != std::string::npos || !running;
               },
               timeout_ms) &&
           ReadWhole(output_path_).find(needle) != std::string::npos;
  }
  bool WaitForFile(const std::string& device_path, int timeout_ms = 3000) const {
    return WaitUntil([&] { return FlashFile(device_path).has_value(); }, timeout_ms);
  }

  // SIGTERM, then SIGKILL if it has not ended within the stop time-out. Safe to call twice. An
  // emulated simulator gets SIGINT instead, which wine hands to a Windows program as the
  // console's Ctrl-C (SIGTERM would end it at once, without its own stop).
  void Stop() {
    if (child_) child_->Stop(kStopTimeoutMs, Emulated() ? SIGINT : SIGTERM);
  }
  // After Stop: the exit code, or -1 when it had to be killed or died of a signal.
  int ExitStatus() const { return child_ && child_->Ended() ? child_->ExitStatus() : -1; }

 private:
  bool Running() const { return child_ && child_->Running(); }

  static std::string ReadWhole(const std::string& path) { return ReadWholeFile(path); }

  std::string address_;
  std::string base_dir_;
  std::string flash_dir_;
  std::string output_path_;
  std::string output_note_;
  std::unique_ptr<ChildProcess> child_;
  bool started_ = false;
};

}  // namespace kvr::testing
