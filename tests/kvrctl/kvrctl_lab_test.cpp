// kvrctl on a real link layer: in a lab of network namespaces, echo and neighbour resolution find
// the hosts, the vendor check drops the other vendor's host and the one with an out-of-range MAC,
// and the identity probe names the family's devices. Needs root.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/text.h"
#include "tests/kvrctl/run_process.h"
#include "tests/lab/lab_network.h"

namespace kvr::lab {
namespace {

constexpr char kPrefix[] = "kvrlabct";
constexpr int kDevices = 3;

class KvrctlLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot())
      GTEST_SKIP() << "the lab needs root for its network namespaces (CI runs as root)";
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "kvr-sim is not part of this build";
    lab_.emplace(LabOptions{kPrefix, kDevices, {}});
    lab_->Down();  // what an interrupted run may have left
    const auto up = lab_->Up();
    ASSERT_TRUE(up.ok()) << up.output;
  }

  CommandResult Kvrctl(std::vector<std::string> args) {
    const auto command = kvr::testing::KvrctlCommand(KVRCTL_PATH);
    args.insert(args.begin(), command.begin(), command.end());
    return lab_->InNamespace("pc", args, 30000);
  }

  std::optional<Lab> lab_;
};

TEST_F(KvrctlLab, ScanKeepsOnlyTheFamilysDevicesOfTheAdaptersSubnet) {
  // No range: the PC's adapter and its real prefix (/24).
  const auto r = Kvrctl({"scan", "--json", "--quiet"});
  ASSERT_TRUE(r.ok()) << r.output;
  const auto records = nlohmann::json::parse(r.output);
  ASSERT_EQ(records.size(), static_cast<size_t>(kDevices)) << r.output;
  for (int n = 1; n <= kDevices; ++n) {
    const auto& d = records[static_cast<size_t>(n - 1)];
    EXPECT_EQ(d["address"], DeviceAddress(n));
    EXPECT_EQ(d["mac"], MacText(DeviceMac(n)));
    EXPECT_EQ(d["model_code"], DeviceModel(n));
    EXPECT_EQ(d["location"], DeviceLocation(n));
    EXPECT_EQ(d["rssi_dbm"], DeviceRssi(n));
  }
  EXPECT_EQ(r.output.find(kForeignAddress), std::string::npos);
  EXPECT_EQ(r.output.find(kOutOfRangeAddress), std::string::npos);

  // An explicit range with a short window finds the same devices.
  const auto quick = Kvrctl({"scan", "10.77.0.0/24", "--timeout-ms", "100", "--csv", "--quiet"});
  ASSERT_TRUE(quick.ok()) << quick.output;
  for (int n = 1; n <= kDevices; ++n) {
    EXPECT_NE(quick.output.find(DeviceAddress(n) + "," + MacText(DeviceMac(n))), std::string::npos)
        << quick.output;
  }
}

TEST_F(KvrctlLab, AllTargetsTheDevicesAScanFinds) {
  const auto r = Kvrctl({"info", "all", "--json"});
  ASSERT_TRUE(r.ok()) << r.output;
  const auto start = r.output.find('[');
  ASSERT_NE(start, std::string::npos) << r.output;
  const auto records = nlohmann::json::parse(r.output.substr(start));
  ASSERT_EQ(records.size(), static_cast<size_t>(kDevices));
  for (const auto& d : records) {
    EXPECT_EQ(d["ok"], true);
    EXPECT_TRUE(d.contains("sta_ssid"));
  }
}

}  // namespace
}  // namespace kvr::lab
