// kvrctl on a flat /20 far beyond what the kernel's neighbour table holds at once (4094 addresses,
// 16 devices spread over it): as root (raw ARP) and as an ordinary user (the kernel's table, in
// windows), every device is found and the output names the path taken; an address that could not
// be asked makes the scan say so and exit 1. Either path keeps the window it is asked for. Needs
// root for the lab's network namespaces.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/text.h"
#include "tests/lab/lab_network.h"

namespace kvr::lab {
namespace {

constexpr char kPrefix[] = "kvrlabwd";
constexpr int kDevices = 16;
constexpr int kBits = 20;
constexpr int kHosts = (1 << (32 - kBits)) - 2;
constexpr char kRange[] = "10.77.0.0/20";
constexpr char kNobody[] = "65534";
constexpr uid_t kNobodyId = 65534;

// Where scripts/lab.sh puts device n on a wide lab: spread over the whole range.
std::string WideDeviceAddress(int n) {
  const int host = n * kHosts / (kDevices + 1);
  return "10.77." + std::to_string(host >> 8) + "." + std::to_string(host & 255);
}

// The JSON array of a --json run whose standard error is mixed in.
nlohmann::json Records(const std::string& output) {
  const auto start = output.find('[');
  const auto end = output.rfind(']');
  if (start == std::string::npos || end == std::string::npos || end < start) return nullptr;
  return nlohmann::json::parse(output.substr(start, end - start + 1), nullptr, false);
}

// The time a scan's summary line gives ("... addresses in 612 ms ..."); -1 without one.
int ScanMs(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(" addresses in ([0-9]+) ms"))) return -1;
  return std::stoi(m[1].str());
}

class KvrctlWideLab : public ::testing::Test {
 protected:
  // One lab for the whole suite: bringing 18 namespaces up is the slow part.
  static void SetUpTestSuite() {
    if (!IsRoot() || std::getenv("KVR_SIM") == nullptr) return;
    // A copy of kvrctl that any user can reach: the build tree may sit below a private home.
    char dir_template[] = "/tmp/kvrctl-wide-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    copy_dir_ = dir_template;
    chmod(copy_dir_.c_str(), 0755);
    copy_ = copy_dir_ + "/kvrctl";
    std::filesystem::copy_file(KVRCTL_PATH, copy_);
    chmod(copy_.c_str(), 0755);
    // The ordinary user's own runtime directory, for its device locks: root's home is not its.
    home_ = copy_dir_ + "/home";
    mkdir(home_.c_str(), 0700);
    if (chown(home_.c_str(), kNobodyId, kNobodyId) != 0) return;

    lab_ = new Lab(LabOptions{kPrefix, kDevices, {"LAB_BITS=" + std::to_string(kBits)}});
    lab_->Down();  // what an interrupted run may have left
    up_ = new CommandResult(lab_->Up());
  }

  static void TearDownTestSuite() {
    delete lab_;  // takes the lab down
    lab_ = nullptr;
    delete up_;
    up_ = nullptr;
    if (!copy_dir_.empty()) std::filesystem::remove_all(copy_dir_);
    copy_dir_.clear();
  }

  void SetUp() override {
    if (!IsRoot())
      GTEST_SKIP() << "the lab needs root for its network namespaces (CI runs as root)";
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "kvr-sim is not part of this build";
    ASSERT_NE(lab_, nullptr) << "no copy of kvrctl could be made";
    ASSERT_TRUE(up_->ok()) << up_->output;
  }

  CommandResult AsRoot(std::vector<std::string> args) {
    args.insert(args.begin(), copy_);
    return lab_->InNamespace("pc", args, 30000);
  }

  CommandResult AsNobody(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                 "--clear-groups", "env", "HOME=" + home_, "XDG_RUNTIME_DIR=" + home_, copy_});
    return lab_->InNamespace("pc", args, 30000);
  }

  void ExpectEveryDevice(const CommandResult& r) {
    const auto records = Records(r.output);
    ASSERT_TRUE(records.is_array()) << r.output;
    ASSERT_EQ(records.size(), static_cast<size_t>(kDevices)) << r.output;
    for (int n = 1; n <= kDevices; ++n) {
      const auto& d = records[static_cast<size_t>(n - 1)];
      EXPECT_EQ(d["address"], WideDeviceAddress(n)) << r.output;
      EXPECT_EQ(d["mac"], MacText(DeviceMac(n)));
      EXPECT_EQ(d["location"], DeviceLocation(n));
    }
    EXPECT_NE(r.output.find("16 devices among 4094 addresses"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("could not be checked"), std::string::npos) << r.output;
  }

  static inline std::string copy_dir_;
  static inline std::string home_;
  static inline std::string copy_;
  static inline Lab* lab_ = nullptr;
  static inline CommandResult* up_ = nullptr;
};

TEST_F(KvrctlWideLab, EveryDeviceOfTheSlash20IsFoundWithAndWithoutPrivileges) {
  const auto root = AsRoot({"scan", kRange, "--json"});
  ASSERT_TRUE(root.ok()) << root.output;
  ExpectEveryDevice(root);
  EXPECT_NE(root.output.find("(neighbours by raw ARP on kvrlabwd-pc)"), std::string::npos)
      << root.output;

  const auto user = AsNobody({"scan", kRange, "--json"});
  ASSERT_TRUE(user.ok()) << user.output;
  ExpectEveryDevice(user);
  EXPECT_NE(user.output.find("(neighbours by the kernel's neighbour table, up to "),
            std::string::npos)
      << user.output;
}

TEST_F(KvrctlWideLab, AnAddressThatCannotBeAskedMakesTheScanIncomplete) {
  // The PC's routing forbids traffic to one device: the kernel's path cannot ask it.
  const std::string barred = WideDeviceAddress(6);
  const auto route = lab_->InNamespace("pc", {"ip", "route", "add", "prohibit", barred + "/32"});
  ASSERT_TRUE(route.ok()) << route.output;
  // A /22 around it (devices 5 to 8), still more than one window of the kernel's table.
  const auto user = AsNobody({"scan", "10.77.4.0/22", "--csv"});
  lab_->InNamespace("pc", {"ip", "route", "del", "prohibit", barred + "/32"});

  ASSERT_TRUE(user.finished) << user.output;
  EXPECT_EQ(user.exit_code, 1) << user.output;
  EXPECT_NE(user.output.find("kvrctl: 1 address could not be checked: send failed: "),
            std::string::npos)
      << user.output;
  EXPECT_NE(user.output.find(WideDeviceAddress(5) + ","), std::string::npos) << user.output;
  EXPECT_EQ(user.output.find(barred + ","), std::string::npos) << user.output;
  EXPECT_NE(user.output.find(WideDeviceAddress(8) + ","), std::string::npos) << user.output;
  EXPECT_NE(user.output.find("3 devices among 1022 addresses"), std::string::npos) << user.output;
}

TEST_F(KvrctlWideLab, EachPathKeepsTheWindowItIsAskedFor) {
  // The lab's PC gives up on a silent address after about 0.9 s (three requests 300 ms apart):
  // an ordinary user's scan of a /24 with a 150 ms window ends long before that.
  const auto user = AsNobody({"scan", "10.77.0.0/24", "--timeout-ms", "150", "--csv"});
  ASSERT_TRUE(user.ok()) << user.output;
  EXPECT_NE(user.output.find(WideDeviceAddress(1) + ","), std::string::npos) << user.output;
  EXPECT_NE(user.output.find("1 device among 254 addresses in "), std::string::npos) << user.output;
  const int ms = ScanMs(user.output);
  EXPECT_GE(ms, 150) << user.output;
  EXPECT_LT(ms, 700) << user.output;

  // A /22 is more than the table takes at once: the silent addresses of the first window keep
  // their room until the kernel gives up on them, the rest follow, and every device answers
  // within its own window on both paths.
  for (const bool root : {true, false}) {
    const std::vector<std::string> args = {"scan", "10.77.0.0/22", "--timeout-ms", "150", "--csv"};
    const auto r = root ? AsRoot(args) : AsNobody(args);
    ASSERT_TRUE(r.ok()) << r.output;
    for (int n = 1; n <= 4; ++n) {
      EXPECT_NE(r.output.find(WideDeviceAddress(n) + ","), std::string::npos)
          << (root ? "root: " : "user: ") << r.output;
    }
    EXPECT_NE(r.output.find("4 devices among 1022 addresses"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("could not be checked"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace kvr::lab
