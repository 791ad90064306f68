// ARP, ICMP and adapters for real, in a pair of network namespaces joined by a veth pair:
//   kvrrt-pc  (kvrrtpc,  10.213.0.1/24)  <-->  kvrrt-dev (kvrrtdev, 10.213.0.2/24, MAC of a device)
// The kernel of the device namespace answers ARP and ICMP itself. The test binary runs itself
// again inside the PC namespace (ip netns exec, which also remounts /sys for it), as root and as an
// ordinary user; the tests of LabInside only run there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/adapter_source_linux.h"
#include "runtime/arp_resolver_linux.h"
#include "runtime/event_loop_qt.h"
#include "runtime/icmp_echo_linux.h"
#include "tests/support/child_process.h"
#include "tests/support/virtual_event_loop.h"

namespace kvr {
namespace {

constexpr char kPcNs[] = "kvrrt-pc";
constexpr char kDevNs[] = "kvrrt-dev";
constexpr char kPcIf[] = "kvrrtpc";
constexpr char kDevIf[] = "kvrrtdev";
constexpr char kRoleVar[] = "KVRRT_LAB_ROLE";
constexpr MacBytes kDeviceMac{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10};
constexpr MacBytes kPcMac{0x02, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr uint32_t kPcIp = 0x0AD50001;      // 10.213.0.1
constexpr uint32_t kDeviceIp = 0x0AD50002;  // 10.213.0.2
constexpr uint32_t kAbsentIp = 0x0AD50063;  // 10.213.0.99

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// ---- The outer side: builds the namespaces and runs the inner tests in them. ----

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a program with stdout and stderr captured; killed when it outlives `timeout_ms`.
RunResult RunProgram(const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {}, int timeout_ms = 10000) {
  testing::ChildResult run = testing::RunChild({.args = args, .env = extra_env}, timeout_ms);
  RunResult result{run.exit_status, std::move(run.out)};
  if (run.started && !run.finished) {
    result.output += "\n<killed: took longer than " + std::to_string(timeout_ms) + " ms>";
  }
  return result;
}

std::string SelfPath() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The two namespaces, there for the life of the object and removed by exact name afterwards.
// A lock file keeps two runs of this test (from two build trees) from sharing them.
class Lab {
 public:
  Lab() {
    lock_fd_ = open("/run/lock/kvrrt-lab.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) lock_fd_ = open("/tmp/kvrrt-lab.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    Remove();  // what a killed run may have left
    const std::string pc_mac = "02:00:5e:00:00:01";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", kPcNs},
        {"ip", "netns", "add", kDevNs},
        {"ip", "-n", kPcNs, "link", "add", kPcIf, "type", "veth", "peer", "name", kDevIf, "netns",
         kDevNs},
        {"ip", "-n", kPcNs, "link", "set", kPcIf, "address", pc_mac},
        {"ip", "-n", kDevNs, "link", "set", kDevIf, "address", "02:5e:91:c3:6a:10"},
        {"ip", "-n", kPcNs, "addr", "add", "10.213.0.1/24", "dev", kPcIf},
        {"ip", "-n", kDevNs, "addr", "add", "10.213.0.2/24", "dev", kDevIf},
        {"ip", "-n", kPcNs, "link", "set", "lo", "up"},
        {"ip", "-n", kDevNs, "link", "set", "lo", "up"},
        {"ip", "-n", kPcNs, "link", "set", kPcIf, "up"},
        {"ip", "-n", kDevNs, "link", "set", kDevIf, "up"},
    };
    for (const auto& step : steps) {
      const RunResult r = RunProgram(step);
      if (r.status != 0) {
        error_ = "setting up the lab failed at:";
        for (const auto& a : step) error_ += " " + a;
        error_ += "\n" + r.output;
        return;
      }
    }
    // The carrier comes up a moment after both ends are up.
    ready_ = testing::WaitUntil(
        [] {
          return RunProgram({"ip", "-n", kPcNs, "link", "show", kPcIf}).output.find("state UP") !=
                 std::string::npos;
        },
        2000, 20);
    if (!ready_) error_ = "the veth pair did not come up";
  }
  ~Lab() {
    Remove();
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  // Runs the inner tests in the PC namespace, as root or as the unprivileged user "nobody".
  RunResult RunInside(const std::string& role, bool as_user) {
    std::vector<std::string> cmd = {"ip", "netns", "exec", kPcNs};
    if (as_user) {
      cmd.insert(cmd.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    cmd.insert(cmd.end(), {SelfPath(), "--gtest_filter=LabInside.*", "--gtest_color=no"});
    return RunProgram(cmd, {std::string(kRoleVar) + "=" + role}, 90000);
  }

 private:
  static void Remove() {
    // Only the namespaces this test makes, by their exact names; the veth pair goes with them.
    RunProgram({"ip", "netns", "del", kPcNs});
    RunProgram({"ip", "netns", "del", kDevNs});
  }

  int lock_fd_ = -1;
  bool ready_ = false;
  std::string error_;
};

bool InsideLab() {
  return std::getenv(kRoleVar) != nullptr;
}
std::string Role() {
  return InsideLab() ? std::getenv(kRoleVar) : "";
}

void ExpectInnerRunPassed(const RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ]"), std::string::npos) << r.output;
  // Every inner test is meant to run in the role it was started for.
  EXPECT_EQ(r.output.find("[  SKIPPED ]"), std::string::npos) << r.output;
}

class RuntimeLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (InsideLab()) GTEST_SKIP() << "the orchestration runs outside the lab";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    lab_ = std::make_unique<Lab>();
    ASSERT_TRUE(lab_->ready()) << lab_->error();
  }
  void TearDown() override { lab_.reset(); }
  std::unique_ptr<Lab> lab_;
};

TEST_F(RuntimeLab, AsRootWithRawIcmp) {
  ExpectInnerRunPassed(lab_->RunInside("root", false));
}

TEST_F(RuntimeLab, AsUserWithoutIcmp) {
  ExpectInnerRunPassed(lab_->RunInside("user", true));
}

TEST_F(RuntimeLab, AsUserWithIcmpDatagramSockets) {
  // The ping group range is the namespace's own setting.
  const RunResult r = RunProgram(
      {"ip", "netns", "exec", kPcNs, "sysctl", "-w", "net.ipv4.ping_group_range=0 2147483647"});
  ASSERT_EQ(r.status, 0) << r.output;
  ExpectInnerRunPassed(lab_->RunInside("dgram", true));
}

// ---- The inner side: runs in the PC namespace. ----

class LabInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InsideLab()) GTEST_SKIP() << "runs only inside the lab namespace (see RuntimeLab)";
  }
  // Whether the role allows seeing echo replies.
  static bool SeesReplies() { return Role() != "user"; }
  static IcmpEchoLinux::Mode ExpectedMode() {
    if (Role() == "root") return IcmpEchoLinux::Mode::kRaw;
    if (Role() == "dgram") return IcmpEchoLinux::Mode::kDatagram;
    return IcmpEchoLinux::Mode::kUdp;
  }
};

TEST_F(LabInside, AdaptersListTheVethAndTheLoopback) {
  AdapterSourceLinux source;
  std::string error;
  const auto adapters = source.Enumerate(&error);
  ASSERT_TRUE(adapters.has_value()) << error;
  auto find = [&](const std::string& name) {
    return std::find_if(adapters->begin(), adapters->end(),
                        [&](const RawAdapter& a) { return a.name == name; });
  };
  const auto lo = find("lo");
  const auto veth = find(kPcIf);
  ASSERT_NE(lo, adapters->end());
  ASSERT_NE(veth, adapters->end());
  EXPECT_LT(lo - adapters->begin(), veth - adapters->begin());  // interface order
  EXPECT_EQ(lo->if_type, kIfTypeLoopback);
  EXPECT_EQ(veth->if_type, kIfTypeEthernet);
  EXPECT_EQ(veth->oper_status, kOperStatusUp);
  EXPECT_EQ(veth->address, "10.213.0.1");
  EXPECT_EQ(veth->prefix_length, 24);
  EXPECT_EQ(veth->friendly_name, kPcIf);
  EXPECT_EQ(veth->hardware_address, std::vector<uint8_t>(kPcMac.begin(), kPcMac.end()));
}

TEST_F(LabInside, ResolvesThePresentAddressToItsMac) {
  ArpResolverLinux arp;
  const auto start = Clock::now();
  EXPECT_EQ(arp.Resolve(kDeviceIp, 0), kDeviceMac);
  EXPECT_LT(MsSince(start), 1000);
  // From the adapter's own address as well.
  EXPECT_EQ(arp.Resolve(kDeviceIp, kPcIp), kDeviceMac);
  // Our own address is ours.
  EXPECT_EQ(arp.Resolve(kPcIp, 0), kPcMac);
}

TEST_F(LabInside, NeighbourStateTellsAnUnconfirmedEntry) {
  ArpResolverLinux arp;
  ASSERT_EQ(arp.Resolve(kDeviceIp, 0), kDeviceMac);
  // Just answered: the kernel holds the entry as reachable.
  EXPECT_FALSE(arp.EntryUnconfirmed(kDeviceIp));
  EXPECT_FALSE(arp.EntryUnconfirmed(kAbsentIp));  // no entry at all
  if (Role() != "root") return;                   // only root may set an entry's state
  struct Case {
    const char* nud;
    bool unconfirmed;
  };
  for (const Case& c : {Case{"stale", true}, Case{"reachable", false}, Case{"permanent", false}}) {
    SCOPED_TRACE(c.nud);
    const RunResult r = RunProgram({"ip", "neigh", "replace", "10.213.0.2", "dev", kPcIf, "lladdr",
                                    "02:5e:91:c3:6a:10", "nud", c.nud});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(arp.EntryUnconfirmed(kDeviceIp), c.unconfirmed);
  }
  RunProgram({"ip", "neigh", "del", "10.213.0.2", "dev", kPcIf});
}

TEST_F(LabInside, AbsentAddressAnswersNotFoundWithinTheBound) {
  ArpResolverLinux arp;
  const auto start = Clock::now();
  EXPECT_EQ(arp.Resolve(kAbsentIp, 0), kMacNotFound);
  const int64_t took = MsSince(start);
  EXPECT_LE(took, ArpResolverLinux::kResolveTimeoutMs + 500);
  // A source address that is not this host's cannot send anything.
  EXPECT_EQ(arp.Resolve(kDeviceIp, 0x0AD60001), kMacNotFound);
  // Not on any local link: no neighbour to ask.
  const auto off_link = Clock::now();
  EXPECT_EQ(arp.Resolve(0x0B000001, 0), kMacNotFound);
  EXPECT_LT(MsSince(off_link), 1500);
}

TEST_F(LabInside, ResolveAllTakesAWholeSubnetInOneTimeout) {
  ArpResolverLinux arp;
  std::vector<uint32_t> all;
  for (uint32_t h = 1; h <= 254; ++h) all.push_back(0x0AD50000 | h);
  const auto start = Clock::now();
  const auto macs = arp.ResolveAll(all, 0, 3500);
  const int64_t took = MsSince(start);
  EXPECT_LT(took, 4500);
  ASSERT_EQ(macs.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const uint32_t h = all[i] & 0xFF;
    const MacBytes want = h == 2 ? kDeviceMac : h == 1 ? kPcMac : kMacNotFound;
    EXPECT_EQ(macs[i], want) << "host " << h;
  }
  // What it found serves the single look-ups that follow, without waiting again.
  const auto again = Clock::now();
  EXPECT_EQ(arp.Resolve(kDeviceIp, 0), kDeviceMac);
  EXPECT_EQ(arp.Resolve(kAbsentIp, 0), kMacNotFound);
  EXPECT_LT(MsSince(again), 100);
  if (Role() == "root") {  // the same in every role; once is enough for its three seconds
    // That memory is used once: the next check asks the link again.
    const auto third = Clock::now();
    EXPECT_EQ(arp.Resolve(kAbsentIp, 0), kMacNotFound);
    EXPECT_GE(MsSince(third), 1000);
  }
}

TEST_F(LabInside, PingUsesTheWayTheRoleAllows) {
  IcmpEchoLinux icmp;
  EXPECT_EQ(icmp.mode(), ExpectedMode()) << icmp.Method();
  const auto start = Clock::now();
  EXPECT_EQ(icmp.Ping(kDeviceIp, 32, 500), SeesReplies());
  EXPECT_LT(MsSince(start), 400);
  EXPECT_EQ(icmp.Ping(kDeviceIp, 1024, 500), SeesReplies());
  const auto absent = Clock::now();
  EXPECT_FALSE(icmp.Ping(kAbsentIp, 32, 500));
  const int64_t took = MsSince(absent);
  EXPECT_LT(took, 1200);
  if (SeesReplies()) {
    EXPECT_GE(took, 490);
  }
}

TEST_F(LabInside, PingAllSweepsASubnetInAboutOneTimeoutAndKeepsTimersRunning) {
  EventLoopQt loop;
  IcmpEchoLinux icmp(&loop);
  std::vector<uint32_t> all;
  for (uint32_t h = 1; h <= 254; ++h) all.push_back(0x0AD50000 | h);

  auto timer = loop.CreateTimer();
  int64_t last_tick = loop.NowMs();
  int64_t longest_gap = 0;
  timer->SetInterval(20);
  timer->SetCallback([&] {
    longest_gap = std::max(longest_gap, loop.NowMs() - last_tick);
    last_tick = loop.NowMs();
  });
  timer->Start();

  const auto start = Clock::now();
  const auto replied = icmp.PingAll(all, 1024, 2, 100, 500);
  const int64_t took = MsSince(start);
  timer->Stop();
  ASSERT_EQ(replied.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const uint32_t h = all[i] & 0xFF;
    EXPECT_EQ(replied[i], SeesReplies() && (h == 1 || h == 2)) << "host " << h;
  }
  if (SeesReplies()) {
    EXPECT_GE(took, 590);  // the last round waits out the absent hosts
  }
  EXPECT_LT(took, 1500);
  EXPECT_LT(longest_gap, 250) << "the event loop stalled while pinging";
}

TEST_F(LabInside, PingOnVirtualTimeStillWaitsInRealTime) {
  // Virtual time stands still while a ping polls its socket: the wait must end by the clock, and
  // what is due on the loop runs meanwhile.
  testing::VirtualEventLoop loop;
  bool handled = false;
  loop.PostAfter(0, [&] { handled = true; });
  IcmpEchoLinux icmp(&loop);
  const auto start = Clock::now();
  EXPECT_FALSE(icmp.Ping(kAbsentIp, 32, 300));
  const int64_t took = MsSince(start);
  EXPECT_LT(took, 1000);
  if (SeesReplies()) {  // the discard trigger has nothing to wait for
    EXPECT_GE(took, 290);
    EXPECT_TRUE(handled);
  }
}

TEST_F(LabInside, ASubnetIsPingedAndResolvedInUnderFourSeconds) {
  // The scan's order: the sweep leaves every absent host's resolution under way, so resolving them
  // all afterwards ends when the kernel gives up on the first ones it asked for.
  EventLoopQt loop;
  IcmpEchoLinux icmp(&loop);
  ArpResolverLinux arp(&loop);
  std::vector<uint32_t> all;
  for (uint32_t h = 1; h <= 254; ++h) all.push_back(0x0AD50000 | h);
  const auto start = Clock::now();
  icmp.PingAll(all, 1024, 2, 100, 500);
  const auto macs = arp.ResolveAll(all, 0, 3000);
  EXPECT_LT(MsSince(start), 4000);
  EXPECT_EQ(macs[1], kDeviceMac);
  EXPECT_EQ(std::count(macs.begin(), macs.end(), kMacNotFound), 252);
}

}  // namespace
}  // namespace kvr
