// Several of our programs on one simulated device at 127.0.31.1, at once: two kvrctl processes
// writing settings, a read-only kvrctl scan and a dashboard job in this process. The device takes
// the connection after a file header as the file, so a program that connects in between steals
// the transfer; every write reported "ok" must be in the device's flash, and every write that is
// not must be reported as failed. Then a client that keeps no lock of ours (another PC) cuts into
// the transfers: kvrctl must say "not confirmed", never "ok".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/engine.h"
#include "fleet/device_ops.h"
#include "protocol/config_files.h"
#include "protocol/frame.h"
#include "runtime/platform.h"
#include "tests/kvrctl/run_process.h"
#include "tests/support/sim_process.h"

namespace kvr::testing {
namespace {

constexpr const char* kDevice = "127.0.31.1";
constexpr uint32_t kDeviceAddress = (127u << 24) | (31u << 8) | 1u;
constexpr int kRounds = 6;
constexpr int kProcessTimeoutMs = 120000;

std::string Text(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

class KvrctlRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "KVR_SIM is not set";
    // The programs of this test share their device locks with each other only.
    std::string dir = (std::filesystem::temp_directory_path() / "kvr-race-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    runtime_dir_ = dir;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) old_runtime_dir_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    sim_ = std::make_unique<SimProcess>(kDevice, std::vector<std::string>{"--ap-key", "apsecret1"});
    ASSERT_TRUE(sim_->Started()) << sim_->Output();
  }

  void TearDown() override {
    sim_.reset();
    if (old_runtime_dir_) {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_dir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    if (!runtime_dir_.empty()) std::filesystem::remove_all(runtime_dir_, ec);
  }

  static std::unique_ptr<ChildProcess> StartKvrctl(std::vector<std::string> args) {
    const auto command = KvrctlCommand(KVRCTL_PATH);
    args.insert(args.begin(), command.begin(), command.end());
    return std::make_unique<ChildProcess>(
        ChildOptions{.args = std::move(args), .merge_output = false});
  }

  std::string runtime_dir_;
  std::optional<std::string> old_runtime_dir_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(KvrctlRace, EveryOkWriteIsStoredAndEveryLossReported) {
  const auto shared = MakeSharedDeviceLocks();
  dashboard::DashboardPorts ports;
  ports.exchanger = [] { return MakeAsyncExchanger(); };
  ports.clock = [] { return MakePauseClock(); };
  ports.shared_locks = shared.get();
  dashboard::Engine engine(ports, {});

  // kvrctl.exe under wine locks with the session's mutexes, this process with flock: the dashboard
  // races with it only when both are the Linux build.
  const char* emulator = std::getenv("KVRCTL_EMULATOR");
  const bool with_dashboard = emulator == nullptr || *emulator == '\0';
  int ok_writes = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string location = "Race " + std::to_string(round);
    const uint16_t modbus = static_cast<uint16_t>(1500 + round);
    fleet::ChangeSet static_change;
    static_change.static_address = fleet::StaticAddress{
        {10, 9, 8, static_cast<uint8_t>(10 + round)}, {255, 255, 255, 0}, {10, 9, 8, 1}};

    auto writer_a = StartKvrctl({"set", kDevice, "--location", location, "-y", "-q"});
    auto writer_b =
        StartKvrctl({"set", kDevice, "--modbus-port", std::to_string(modbus), "-y", "-q"});
    auto scanner = StartKvrctl({"scan", kDevice, "--probe-only", "-q"});
    dashboard::Refusal refusal;
    std::optional<uint64_t> job;
    if (with_dashboard) {
      job =
          engine.StartJobs("set", {fleet::MakeSetJob(kDeviceAddress, static_change)}, 1, &refusal);
      ASSERT_TRUE(job.has_value());
    }

    for (ChildProcess* p : {writer_a.get(), writer_b.get(), scanner.get()}) {
      ASSERT_TRUE(p->Started()) << p->Problem();
      ASSERT_TRUE(p->Wait(kProcessTimeoutMs)) << p->Output() << p->Errors();
    }
    nlohmann::json record;
    if (job) {
      ASSERT_TRUE(WaitUntil(
          [&] {
            record = *engine.JobJson(*job);
            return record["state"] != "running";
          },
          kProcessTimeoutMs, 50));
    }

    // The location writer.
    const std::string stored_location = Text(sim_->FlashFile(std::string(kLocationFile)));
    const bool a_ok = writer_a->ExitStatus() == 0;
    EXPECT_EQ(a_ok, stored_location == location)
        << "said " << writer_a->Output() << writer_a->Errors() << ", stored " << stored_location;
    if (!a_ok) {
      EXPECT_NE(writer_a->Output().find("FAILED"), std::string::npos);
    }
    // The Modbus writer.
    const Bytes modbus_file = EncodeModbusPortFile(modbus);
    const bool b_ok = writer_b->ExitStatus() == 0;
    EXPECT_EQ(b_ok, sim_->FlashFile(std::string(kModbusPortFile)) == modbus_file)
        << "said " << writer_b->Output() << writer_b->Errors();
    if (!b_ok) {
      EXPECT_NE(writer_b->Output().find("FAILED"), std::string::npos);
    }
    // The dashboard's job.
    const Bytes static_file = EncodeStaticIpFile(static_change.static_address->address,
                                                 static_change.static_address->mask,
                                                 static_change.static_address->gateway);
    bool job_ok = false;
    if (job) {
      ASSERT_EQ(record["results"].size(), 1u) << record.dump();
      job_ok = record["results"][0]["ok"] == true;
      EXPECT_EQ(job_ok, sim_->FlashFile(std::string(kStaticIpFile)) == static_file)
          << record.dump();
    }
    // The scan finds the device it shares.
    EXPECT_EQ(scanner->ExitStatus(), 0) << scanner->Errors();
    EXPECT_NE(scanner->Output().find(kDevice), std::string::npos) << scanner->Output();

    ok_writes += int{a_ok} + int{b_ok} + int{job_ok};
  }
  // With one lock per device among them, none of our programs cut into another's transfer.
  EXPECT_EQ(ok_writes, (with_dashboard ? 3 : 2) * kRounds);
  EXPECT_EQ(sim_->Journal().find("wrong magic"), std::string::npos) << sim_->Journal();
  engine.Shutdown();
}

// Connects to the device once as another PC would, without any lock of ours, and sends a link.
void ForeignLink() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(DevicePort);
  to.sin_addr.s_addr = htonl(kDeviceAddress);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const Bytes link = BuildLink();
    EXPECT_EQ(::send(fd, link.data(), link.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(link.size()));
    // The device takes it as the file's data and never answers; it waits for the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ::close(fd);
}

TEST_F(KvrctlRace, AWriteCutByAnotherPcIsNotConfirmed) {
  constexpr int kCutRounds = 3;
  for (int round = 0; round <= kCutRounds; ++round) {
    const bool cut = round < kCutRounds;  // the last round is left alone
    SCOPED_TRACE("round " + std::to_string(round) + (cut ? ", cut" : ", alone"));
    const std::string location = "Cut " + std::to_string(round);
    const size_t journal_before = sim_->Journal().size();
    auto writer = StartKvrctl({"set", kDevice, "--location", location, "-y", "-q"});
    ASSERT_TRUE(writer->Started()) << writer->Problem();
    if (cut) {
      // Between the header and its data (the device's pause of 1.5 s and more).
      ASSERT_TRUE(WaitUntil(
          [&] {
            return sim_->Journal().find("for /local/locate.cfg", journal_before) !=
                   std::string::npos;
          },
          10000));
      ForeignLink();
    }
    ASSERT_TRUE(writer->Wait(kProcessTimeoutMs));
    const std::string stored = Text(sim_->FlashFile(std::string(kLocationFile)));
    if (cut) {
      EXPECT_EQ(writer->ExitStatus(), 1) << writer->Output();
      EXPECT_NE(writer->Output().find("FAILED  set: write /local/locate.cfg: not confirmed"),
                std::string::npos)
          << writer->Output();
      EXPECT_NE(stored, location);
    } else {
      EXPECT_EQ(writer->ExitStatus(), 0) << writer->Output() << writer->Errors();
      EXPECT_EQ(stored, location);
    }
  }
}

}  // namespace
}  // namespace kvr::testing
