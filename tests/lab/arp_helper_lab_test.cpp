// kvr-arp-sweep in a lab of its own, run as the ordinary user nobody: it refuses what is not its
// interface's own subnet or more than a /16, sweeps the lab with only its file capability, and
// kvrctl (without the capability itself) sweeps through it, says so, and falls back to the
// kernel's neighbour table when the helper cannot be used.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lab/lab_network.h"

namespace kvr::lab {
namespace {

constexpr char kPrefix[] = "kvrlabah";
constexpr char kInterface[] = "kvrlabah-pc";
// Devices are numbered from 1, and the loops below run from 1 to kDevices inclusive.
constexpr int kDevices = 3;

// nobody with a home of its own (the programs keep their device locks there), not root's.
std::string nobody_home;

// Puts setpriv and env in front of the command. Leaving uid 0 drops root's capabilities, so the
// program started at the end holds only what its own file grants. nobody_home is read at call
// time, so SetUp must have filled it first.
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  std::vector<std::string> out{"setpriv",
                               "--reuid=65534",
                               "--regid=65534",
                               "--clear-groups",
                               "env",
                               "-u",
                               "XDG_RUNTIME_DIR",
                               "-u",
                               "XDG_CACHE_HOME",
                               "HOME=" + nobody_home};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ArpHelperLabTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns from here at once and the test body does not run, but
  // TearDown still does, so it must cope with a half-built fixture.
  void SetUp() override {
    if (!IsRoot()) {
      GTEST_SKIP() << "the lab needs root for its network namespaces and setcap (CI runs as root)";
    }
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "kvr-sim is not part of this build";
    if (!RunCommand({"sh", "-c", "command -v setcap"}).ok()) {
      GTEST_SKIP() << "setcap is missing (scripts/install-deps.sh installs libcap2-bin)";
    }
    // Copies nobody can reach (the build tree may sit in a private home): kvrctl with the helper
    // beside it, as the package installs them.
    char dir[] = "/tmp/kvrlabah-bin.XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array. The path goes into dir_ right
    // away so that TearDown removes the directory even if a later step fails.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // mkdtemp creates the directory with mode 0700, which would keep nobody from reaching the
    // copies.
    chmod(dir_.c_str(), 0755);
    for (const auto& [from, name] : {std::pair<std::string, std::string>{KVR_KVRCTL, "kvrctl"},
                                     {KVR_ARP_HELPER, "kvr-arp-sweep"},
                                     {KVR_RESOLVER_PROBE, "arp_resolver_probe"}}) {
      const auto copy = RunCommand({"install", "-m", "755", from, dir_ + "/" + name});
      ASSERT_TRUE(copy.ok()) << copy.output;
    }
    nobody_home = dir_ + "/home";
    // dir_ belongs to root and is not writable for others, so nobody could not create this home
    // itself.
    ASSERT_TRUE(RunCommand({"install", "-d", "-o", "65534", "-g", "65534", nobody_home}).ok());
    // Comes after the copying, because the capability belongs to the installed file. The "e" makes
    // it effective as soon as the helper is executed.
    const auto cap = RunCommand({"setcap", "cap_net_raw+ep", Helper()});
    if (!cap.ok()) {
      GTEST_SKIP() << "this file system holds no file capabilities (" << cap.output << ")";
    }
    lab_.emplace(LabOptions{kPrefix, kDevices, {}});
    // The prefix is the same on every run, so leftovers of an aborted one are cleared before Up.
    lab_->Down();
    const auto up = lab_->Up();
    ASSERT_TRUE(up.ok()) << up.output;
  }
  void TearDown() override {
    lab_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Helper() const { return dir_ + "/kvr-arp-sweep"; }
  std::string Kvrctl() const { return dir_ + "/kvrctl"; }
  // Dereferences lab_ unchecked: usable only once SetUp has got as far as creating it.
  CommandResult Pc(std::vector<std::string> argv) const {
    return lab_->InNamespace("pc", std::move(argv), 30000);
  }

  std::string dir_;
  // Stays empty until the skips are past, so a skipped test never constructs a Lab.
  std::optional<Lab> lab_;
};

TEST_F(ArpHelperLabTest, RefusesWhatIsNotItsInterfacesOwnSubnet) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // A range must lie wholly inside the subnet: the second one starts in it and ends outside. The
  // /15 spans 2^17 = 131072 addresses, less network and broadcast 131070; it leaves the subnet
  // too, yet the size is what gets reported.
  const Case cases[] = {
      {{kInterface, "10.78.0.0/24"}, "10.78.0.1-10.78.0.254 is not on a subnet of kvrlabah-pc"},
      {{kInterface, "10.77.0.200-10.77.1.10"}, "is not on a subnet of kvrlabah-pc"},
      {{kInterface, "10.77.0.0/15"}, "holds 131070 addresses, more than 65536"},
      {{"kvrlabah-nope", "10.77.0.0/24"}, "no interface kvrlabah-nope"},
      {{"lo", "127.0.0.0/24"}, "lo is not an Ethernet-like interface that is up"},
      {{kInterface}, "an interface and a range expected"},
      {{"--timeout-ms", "-5", kInterface, "10.77.0.0/24"}, "--timeout-ms: 1 to 60000 expected"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Helper()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = Pc(AsNobody(argv));
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_TRUE(Contains(r.output, c.says)) << r.output;
    // "ready" opens a sweep's output, so its absence shows the refusal came before that point.
    EXPECT_FALSE(Contains(r.output, "ready")) << r.output;
  }
}

TEST_F(ArpHelperLabTest, SweepsAsNobodyWithItsCapabilityOnly) {
  const auto r = Pc(AsNobody({Helper(), "--timeout-ms", "300", kInterface, "10.77.0.0/24"}));
  ASSERT_TRUE(r.ok()) << r.output;
  // rfind with position 0 can match only at the start, so nothing may be printed before "ready".
  EXPECT_EQ(r.output.rfind("ready kvrlabah-pc\n", 0), 0u) << r.output;
  for (int n = 1; n <= kDevices; ++n) {
    EXPECT_TRUE(
        Contains(r.output, "found " + DeviceAddress(n) + " " + UpperMacText(DeviceMac(n)) + "\n"))
        << r.output;
  }
  EXPECT_TRUE(Contains(r.output, std::string("found ") + kForeignAddress)) << r.output;
  EXPECT_FALSE(Contains(r.output, "found 10.77.0.99 ")) << r.output;  // silent
  EXPECT_FALSE(Contains(r.output, "unchecked")) << r.output;
  // The size test comes first because substr throws when the subtraction wraps around on output
  // shorter than four characters.
  EXPECT_TRUE(r.output.size() >= 4 && r.output.substr(r.output.size() - 4) == "end\n") << r.output;
}

TEST_F(ArpHelperLabTest, KvrctlAsNobodySweepsThroughTheHelperAndSaysSo) {
  const auto r = Pc(AsNobody({Kvrctl(), "scan", "10.77.0.0/24", "--timeout-ms", "300"}));
  ASSERT_TRUE(r.ok()) << r.output;
  // The devices could also be found through the neighbour table, so this message is what proves
  // the helper was used.
  EXPECT_TRUE(Contains(r.output, "(neighbours by raw ARP on kvrlabah-pc through kvr-arp-sweep)"))
      << r.output;
  for (int n = 1; n <= kDevices; ++n) {
    EXPECT_TRUE(Contains(r.output, DeviceAddress(n))) << r.output;
  }
  EXPECT_FALSE(Contains(r.output, "could not be checked")) << r.output;
}

TEST_F(ArpHelperLabTest, KvrctlFallsBackToTheTableWhenTheHelperHasNoCapability) {
  // The helper stays executable, so it starts and then fails at opening its socket. SetUp makes
  // fresh copies for each test, so the others keep their capability.
  const auto drop = RunCommand({"setcap", "-r", Helper()});
  ASSERT_TRUE(drop.ok()) << drop.output;
  const auto r = Pc(AsNobody({Kvrctl(), "scan", "10.77.0.0/24", "--timeout-ms", "300"}));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(Contains(r.output, "neighbours by the kernel's neighbour table")) << r.output;
  EXPECT_TRUE(Contains(r.output,
                       "kvr-arp-sweep could not start: cannot open a raw link-layer "
                       "socket (no capability)"))
      << r.output;
  for (int n = 1; n <= kDevices; ++n) {
    EXPECT_TRUE(Contains(r.output, DeviceAddress(n))) << r.output;
  }
}

TEST_F(ArpHelperLabTest, OutputNotUnderstoodLeavesTheRestUncheckedNeverSilent) {
  // A stand-in that starts properly, then writes what the helper never writes.
  std::filesystem::remove(Helper());
  {
    // The inner scope closes the stream before the script is run; until then the text may sit in
    // the buffer, and Linux refuses to execute a file open for writing.
    std::ofstream out(Helper());
    // One good line, then one with a broken MAC. The sleep keeps the script alive without an
    // "end".
    out << "#!/bin/sh\nprintf 'ready kvrlabah-pc\\nfound 10.77.0.11 02:5E:91:C3:60:01\\n'\n"
           "printf 'found 10.77.0.12 not-a-mac\\n'\nsleep 5\n";
  }
  // A file created by ofstream has no execute permission.
  chmod(Helper().c_str(), 0755);
  const auto r = Pc(AsNobody({Kvrctl(), "scan", "10.77.0.0/24", "--timeout-ms", "300"}));
  EXPECT_TRUE(r.finished) << r.output;
  EXPECT_TRUE(Contains(r.output,
                       "253 addresses could not be checked: the output of kvr-arp-sweep "
                       "was not understood"))
      << r.output;
  EXPECT_TRUE(Contains(r.output, DeviceAddress(1))) << r.output;
}

TEST_F(ArpHelperLabTest, DesktopResolutionAsNobodyGoesThroughTheHelper) {
  const std::string probe = dir_ + "/arp_resolver_probe";
  const auto r = Pc(AsNobody({probe, "10.77.0.1", "10.77.0.254"}));
  ASSERT_TRUE(r.ok()) << r.output;
  for (int n = 1; n <= kDevices; ++n) {
    EXPECT_TRUE(Contains(r.output, DeviceAddress(n) + " " + UpperMacText(DeviceMac(n)) + "\n"))
        << r.output;
  }
  // A stand-in helper that answers a MAC no device has: the answer is the helper's, so the
  // resolution took its path and not the table's.
  std::filesystem::remove(Helper());
  {
    std::ofstream out(Helper());
    // Ends with "end", so this is a complete sweep that found a single address.
    out << "#!/bin/sh\nprintf 'ready kvrlabah-pc\\nfound 10.77.0.11 02:00:00:00:00:99\\nend\\n'\n";
  }
  chmod(Helper().c_str(), 0755);
  const auto faked = Pc(AsNobody({probe, "10.77.0.1", "10.77.0.254"}));
  ASSERT_TRUE(faked.ok()) << faked.output;
  EXPECT_TRUE(Contains(faked.output, "10.77.0.11 02:00:00:00:00:99\n")) << faked.output;
  // Device 2 is up in the lab but missing from the script's answer, so seeing it would mean
  // another source had been mixed in.
  EXPECT_FALSE(Contains(faked.output, DeviceAddress(2) + " ")) << faked.output;
}

}  // namespace
}  // namespace kvr::lab
