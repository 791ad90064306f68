// The lab itself: from the PC's namespace the devices answer ping, ARP shows the MACs the lab gave
// them and kvr-sim answers a link probe; up and down are idempotent and leave nothing behind.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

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

// The switched topology keeps the nodes, addresses and MACs; only the way between them changes.
class SwitchedLabTest : public ::testing::Test {
 protected:
  static constexpr char kSwitchedPrefix[] = "kvrlabsw";
  static constexpr int kSwitchedDevices = 6;  // 8 nodes besides the PC: 3 edge switches

  void SetUp() override {
    if (!IsRoot())
      GTEST_SKIP() << "the lab needs root for its network namespaces (CI runs as root)";
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "kvr-sim is not part of this build";
    lab_.emplace(LabOptions{kSwitchedPrefix, kSwitchedDevices, {"LAB_SWITCH=switched"}});
    lab_->Down();
    const auto up = lab_->Up();
    ASSERT_TRUE(up.ok()) << up.output;
  }

  // The bridge a node's port is a member of, from the switch's namespace.
  std::string MasterOf(const std::string& node) {
    const auto link =
        lab_->InNamespace("sw", {"ip", "-o", "link", "show", lab_->Namespace(node) + "p"});
    const auto at = link.output.find(" master ");
    if (at == std::string::npos) return "";
    const auto start = at + 8;
    return link.output.substr(start, link.output.find(' ', start) - start);
  }

  // The RPS mask of an interface's receive queue in a namespace, without separators or zeros
  // in front ("" where the kernel has no RPS).
  std::string RpsMask(const std::string& node, const std::string& ifname) {
    const auto r = lab_->InNamespace(
        node, {"sh", "-c", "cat /sys/class/net/" + ifname + "/queues/rx-0/rps_cpus 2>/dev/null"});
    std::string mask;
    for (char c : r.output) {
      if (std::isxdigit(static_cast<unsigned char>(c)) && !(mask.empty() && c == '0')) mask += c;
    }
    return mask;
  }

  std::optional<Lab> lab_;
};

TEST_F(SwitchedLabTest, EveryNodeSitsBehindAnEdgeSwitchAndAnswersArpWithItsOwnMac) {
  EXPECT_EQ(MasterOf("pc"), lab_->prefix() + "-br0");
  struct Node {
    std::string name;
    std::string address;
    std::array<uint8_t, 6> mac;
  };
  std::vector<Node> nodes{{"vnd", kForeignAddress, kForeignMac},
                          {"oor", kOutOfRangeAddress, kOutOfRangeMac}};
  for (int n = 1; n <= kSwitchedDevices; ++n)
    nodes.push_back({DeviceNode(n), DeviceAddress(n), DeviceMac(n)});
  std::set<std::string> edges;
  for (const Node& node : nodes) {
    SCOPED_TRACE(node.name);
    const std::string master = MasterOf(node.name);
    EXPECT_TRUE(std::regex_match(master, std::regex(lab_->prefix() + "-e[1-3]"))) << master;
    edges.insert(master);
    // The node's own kernel answers the PC's request, with the node's MAC, across two switches.
    const auto ping = lab_->InNamespace("pc", {"ping", "-c", "1", "-W", "2", node.address});
    EXPECT_TRUE(ping.ok()) << ping.output;
    const auto neigh = lab_->InNamespace("pc", {"ip", "neigh", "show", node.address});
    EXPECT_NE(neigh.output.find(LowerMacText(node.mac)), std::string::npos) << neigh.output;
  }
  EXPECT_EQ(edges.size(), 3u);
}

TEST_F(SwitchedLabTest, TheSwitchWorksOnCpusOfItsOwnWithoutFiltering) {
  const auto nf = lab_->InNamespace("sw", {"sysctl", "-n", "net.bridge.bridge-nf-call-arptables"});
  if (nf.ok()) {
    EXPECT_EQ(nf.output.substr(0, 1), "0") << nf.output;
  }
  if (RpsMask("sw", lab_->Namespace("pc") + "p").empty() &&
      RpsMask("d01", lab_->Namespace("d01")).empty()) {
    GTEST_SKIP() << "this kernel has no receive packet steering";
  }
  // What the PC sends is taken off its port on CPU 0; each edge's uplink and each node's
  // interface on one CPU.
  EXPECT_EQ(RpsMask("sw", lab_->Namespace("pc") + "p"), "1");
  for (int e = 1; e <= 3; ++e) {
    EXPECT_EQ(RpsMask("sw", lab_->prefix() + "-v" + std::to_string(e)).size(), 1u) << e;
  }
  const std::string d01 = RpsMask("d01", lab_->Namespace("d01"));
  ASSERT_FALSE(d01.empty());
  const auto digit = std::string("1248").find(d01[0]);
  ASSERT_NE(digit, std::string::npos) << d01;
  ASSERT_EQ(std::count(d01.begin(), d01.end(), '0') + 1, static_cast<long>(d01.size())) << d01;
  const long d01_cpu = static_cast<long>(4 * (d01.size() - 1) + digit);

  const auto cpus = lab_->Script({"pc-cpus"});
  ASSERT_TRUE(cpus.ok()) << cpus.output;
  // The CPUs this test may run on, as the script counts them (nproc): a run pinned to some of
  // the machine's CPUs gives the lab that many.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const long online = CPU_COUNT(&allowed);
  if (online >= 3 + 4) {
    // The nodes keep off the switch's CPUs (0 to 3) and the PC's.
    EXPECT_GT(d01_cpu, 3);
    EXPECT_LT(d01_cpu, online - 2);
    // The PC's programs run on the last two CPUs, which neither the switch nor a node uses.
    EXPECT_EQ(cpus.output, std::to_string(online - 2) + "-" + std::to_string(online - 1) + "\n");
  } else {
    EXPECT_EQ(cpus.output, "");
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
