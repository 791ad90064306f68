// The lab itself: from the PC's namespace the devices answer ping, ARP shows the MACs the lab gave
// them and kvr-sim answers a link probe; up and down are idempotent and leave nothing behind.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "protocol/link_reply.h"
#include "tests/lab/lab_network.h"

namespace kvr::lab {
namespace {

constexpr char kPrefix[] = "kvrlabs";
// Used both to build the lab and to bound the loops, so the tests cover exactly d01 and d02.
constexpr int kDevices = 2;

// The arguments in cmdline are separated by null bytes, so the file is read whole and searched.
// For a process that is gone the stream fails to open, the text is empty and the answer is false.
// Checking the name also keeps a pid reused by another program from passing as the simulator.
bool IsRunningSim(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmdline.find("kvr-sim") != std::string::npos;
}

class LabSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so `lab_` is still empty in a
    // skipped test.
    if (!IsRoot())
      GTEST_SKIP() << "the lab needs root for its network namespaces (CI runs as root)";
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "kvr-sim is not part of this build";
    lab_.emplace(LabOptions{kPrefix, kDevices, {}});
    // A lab left over by an interrupted run would hide what this run builds.
    lab_->Down();
    const auto up = lab_->Up();
    ASSERT_TRUE(up.ok()) << up.output;
  }

  // Optional because constructing a Lab already takes the lock and makes a directory. It is
  // destroyed with the fixture, so each test gets a lab of its own.
  std::optional<Lab> lab_;
};

TEST_F(LabSmokeTest, PcReachesEachFamilyDeviceByPingArpAndLink) {
  for (int n = 1; n <= kDevices; ++n) {
    SCOPED_TRACE(DeviceAddress(n));
    const auto ping = lab_->InNamespace("pc", {"ping", "-c", "1", "-W", "2", DeviceAddress(n)});
    EXPECT_TRUE(ping.ok()) << ping.output;
    // Must follow the ping, which makes the kernel resolve the address and so fills the neighbour
    // table read here.
    const auto neigh = lab_->InNamespace("pc", {"ip", "neigh", "show", DeviceAddress(n)});
    EXPECT_NE(neigh.output.find(LowerMacText(DeviceMac(n))), std::string::npos) << neigh.output;

    const int fd = lab_->ConnectFrom("pc", DeviceAddress(n), DevicePort, 2000);
    ASSERT_GE(fd, 0);
    // Returns as soon as a full record has arrived; the 3000 ms matter only when the device is
    // slow or silent.
    const auto reply = Exchange(fd, BuildLinkProbe(), link_field::kRecordLength, 3000);
    close(fd);
    const DeviceInfo info = ParseLinkReply(reply);
    EXPECT_TRUE(info.header.accepted());
    EXPECT_EQ(info.header.command, CMD_LINK);
    EXPECT_EQ(info.AddressText(), DeviceAddress(n));
    EXPECT_EQ(info.mac, DeviceMac(n));
    EXPECT_EQ(info.device_type_code, DeviceModel(n));
    EXPECT_EQ(info.location, DeviceLocation(n));
    EXPECT_EQ(info.firmware_major, kDeviceFirmwareMajor);
    EXPECT_EQ(info.firmware_minor, n);
    EXPECT_EQ(info.RssiDbm(), DeviceRssi(n));
  }
}

TEST_F(LabSmokeTest, OtherHostsShowTheirOwnMacsAndSilentAddressesStaySilent) {
  struct Host {
    const char* address;
    std::array<uint8_t, 6> mac;
  };
  for (const Host& host :
       {Host{kForeignAddress, kForeignMac}, Host{kOutOfRangeAddress, kOutOfRangeMac}}) {
    SCOPED_TRACE(host.address);
    const auto ping = lab_->InNamespace("pc", {"ping", "-c", "1", "-W", "2", host.address});
    EXPECT_TRUE(ping.ok()) << ping.output;
    const auto neigh = lab_->InNamespace("pc", {"ip", "neigh", "show", host.address});
    EXPECT_NE(neigh.output.find(LowerMacText(host.mac)), std::string::npos) << neigh.output;
  }
  // This address would belong to device 40 (10 + 40), far beyond the two devices of this lab.
  const auto silent = lab_->InNamespace("pc", {"ping", "-c", "1", "-W", "1", "10.77.0.50"});
  // A ping killed at the time-out would also have a non-zero code (-1), so this check shows that
  // ping itself gave up.
  EXPECT_TRUE(silent.finished);
  EXPECT_NE(silent.exit_code, 0) << silent.output;
}

TEST_F(LabSmokeTest, DeviceLinkGoesDownAndComesBack) {
  const std::string address = DeviceAddress(1);
  ASSERT_TRUE(lab_->SetLink(DeviceNode(1), false).ok());
  EXPECT_FALSE(lab_->InNamespace("pc", {"ping", "-c", "1", "-W", "1", address}).ok());
  ASSERT_TRUE(lab_->SetLink(DeviceNode(1), true).ok());
  // A veth reports its carrier shortly after it is set up.
  bool back = false;
  // Up to five pings, each waiting one second for its reply, ending at the first success.
  for (int attempt = 0; attempt < 5 && !back; ++attempt) {
    back = lab_->InNamespace("pc", {"ping", "-c", "1", "-W", "1", address}).ok();
  }
  EXPECT_TRUE(back);
}

TEST_F(LabSmokeTest, UpAndDownAreIdempotentAndLeaveNothingBehind) {
  // These two hosts run a simulator as well, so they are checked along with the devices.
  std::vector<std::string> nodes{"vnd", "oor"};
  for (int n = 1; n <= kDevices; ++n) nodes.push_back(DeviceNode(n));
  std::vector<int> pids;
  for (const auto& node : nodes) {
    const auto pid = lab_->SimPid(node);
    ASSERT_TRUE(pid.has_value()) << node;
    EXPECT_TRUE(IsRunningSim(*pid)) << node;
    // Kept for the end of the test, when the pid files have gone with the state directory.
    pids.push_back(*pid);
  }

  const auto again = lab_->Up();
  ASSERT_TRUE(again.ok()) << again.output;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // An unchanged pid shows that the second up left the running simulator alone.
    EXPECT_EQ(lab_->SimPid(nodes[i]), pids[i]) << nodes[i] << " was started twice";
  }

  const auto down = lab_->Down();
  ASSERT_TRUE(down.ok()) << down.output;
  const auto down_again = lab_->Down();
  EXPECT_TRUE(down_again.ok()) << down_again.output;

  EXPECT_TRUE(NamespacesWithPrefix(kPrefix).empty());
  EXPECT_TRUE(InterfacesWithPrefix(kPrefix).empty());
  EXPECT_FALSE(std::filesystem::exists(lab_->state_dir()));
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_FALSE(IsRunningSim(pids[i])) << nodes[i];
  }
}

TEST(LabScript, RefusesWithoutRootAndSaysWhy) {
  // An ordinary user may not be able to reach the source tree (a clone under /root), so the script
  // runs from a copy that everybody can read.
  std::string dir = "/tmp/kvrlabs-script.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::filesystem::path script = std::filesystem::path(dir) / "lab.sh";
  std::filesystem::copy_file(KVR_LAB_SCRIPT, script);
  // mkdtemp creates the directory for its owner alone, so other users need read and search
  // permission to reach the copy.
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);
  std::filesystem::permissions(script, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);

  std::vector<std::string> argv{"/bin/bash", script.string(), "up"};
  if (IsRoot()) {
    // Root would pass the check under test, so setpriv first switches to an unprivileged user and
    // group and drops the supplementary groups.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto result = RunCommand(argv, {"LAB_PREFIX=kvrlabs"}, 10000);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(result.finished);
  EXPECT_NE(result.exit_code, 0);
  // The text matters because bash would also exit with a non-zero code if it could not read the
  // script.
  EXPECT_NE(result.output.find("needs root"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace kvr::lab
