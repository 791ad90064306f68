// What TARGET words name, the hosts a scan plan covers, the adapter chosen, and which device each
// row of a settings table goes to.

#include <gtest/gtest.h>

#include "fleet/row_match.h"
#include "fleet/targets.h"
#include "protocol/text.h"

namespace kvr::fleet {
namespace {

// Checks the pure parts of target selection on literal values, with no device or network involved.
// TARGET words are first sorted into addresses, ranges and the adapter's subnet; a scan plan turns
// ranges and an adapter into a host list; table rows are then paired with the devices found.
// Addresses are compared as numbers, so the helpers turn text into numbers and dereference the
// parser's result: the text they are given must be valid. Row tests build their rows and devices
// with two small factories.
uint32_t Ip(const char* text) {
  return *ParseIpv4(text);
}

TEST(TargetWords, AddressesRangesAndAllAreSortedOutBeforeAnyScan) {
  std::string error;
  const auto words =
      ParseTargetWords({"10.0.0.9", "10.0.1.0/30", "all", "10.0.0.2"}, {"10.0.2.1-5"}, &error);
  ASSERT_TRUE(words) << error;
  // Single addresses keep the order they were typed in. Ranges from the words come before those
  // passed as the separate range list.
  EXPECT_EQ(words->addresses, (std::vector<uint32_t>{Ip("10.0.0.9"), Ip("10.0.0.2")}));
  EXPECT_EQ(words->ranges, (std::vector<std::string>{"10.0.1.0/30", "10.0.2.1-5"}));
  EXPECT_FALSE(words->default_subnet);

  const auto subnet = ParseTargetWords({"all"}, {}, &error);
  ASSERT_TRUE(subnet);
  EXPECT_TRUE(subnet->default_subnet);
  EXPECT_TRUE(subnet->scans());

  const auto plain = ParseTargetWords({"10.0.0.1"}, {"10.0.2.0/24"}, &error);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->scans());  // --range counts only with `all`

  // One bad word beside a good one fails the whole parse. The error text is emptied first, so a
  // message left by the previous word cannot satisfy the check.
  for (const char* bad : {"10.0.0.300", "10.0.0.0/33", "everything"}) {
    error.clear();
    EXPECT_FALSE(ParseTargetWords({"10.0.0.1", bad}, {}, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(TargetWords, MergeKeepsTheGivenOrderAndEachAddressOnce) {
  // Traced: 3 and 1 are taken and the second 3 dropped; from the other list 2 is new, 1 is known,
  // 4 is new and the last 2 is known.
  EXPECT_EQ(MergeTargets({3, 1, 3}, {2, 1, 4, 2}), (std::vector<uint32_t>{3, 1, 2, 4}));
}

TEST(ScanPlanning, LoopbackAndProbeOnlyScansGoWithoutALinkLayer) {
  RawAdapter eth;
  eth.name = "eth0";
  eth.address = "192.168.5.20";
  eth.prefix_length = 29;
  eth.if_type = 6;
  eth.oper_status = kOperStatusUp;

  const auto subnet = PlanScan({}, eth, false);
  ASSERT_TRUE(subnet.plan) << subnet.error;
  EXPECT_EQ(subnet.plan->hosts.size(), 6u);
  EXPECT_EQ(subnet.plan->hosts.front(), Ip("192.168.5.17"));
  EXPECT_TRUE(subnet.plan->link_layer);
  EXPECT_EQ(subnet.plan->source, Ip("192.168.5.20"));
  EXPECT_EQ(subnet.plan->description, "eth0 192.168.5.20/29");

  EXPECT_FALSE(PlanScan({"127.0.6.0/30"}, std::nullopt, false).plan->link_layer);
  EXPECT_FALSE(PlanScan({"10.0.0.0/30"}, std::nullopt, true).plan->link_layer);
  EXPECT_TRUE(PlanScan({"10.0.0.0/30"}, std::nullopt, false).plan->link_layer);

  // The subnet beside ranges (the dashboard's "subnet"), from the adapter's address.
  const auto both = PlanScan({"10.0.0.1-10.0.0.2", "192.168.5.18"}, eth, false, true);
  ASSERT_TRUE(both.plan) << both.error;
  EXPECT_EQ(both.plan->hosts,
            (std::vector<uint32_t>{Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("192.168.5.17"),
                                   Ip("192.168.5.18"), Ip("192.168.5.19"), Ip("192.168.5.20"),
                                   Ip("192.168.5.21"), Ip("192.168.5.22")}));
  EXPECT_EQ(both.plan->source, Ip("192.168.5.20"));
  EXPECT_TRUE(both.plan->link_layer);
  // The subnet is asked for but no adapter is given, so there is nothing to derive it from and the
  // plan fails although the range alone would do.
  EXPECT_FALSE(PlanScan({"10.0.0.1"}, std::nullopt, false, true).plan);

  const auto too_big = PlanScan({"10.0.0.0/8"}, std::nullopt, false);
  EXPECT_FALSE(too_big.plan);
  EXPECT_TRUE(too_big.usage_error);
}

TEST(ScanPlanning, TheNamedAdapterOrTheFirstUsableOneIsChosen) {
  RawAdapter lo{"lo", "127.0.0.1", 8, {}, {}, {}, kIfTypeLoopback, kOperStatusUp};
  RawAdapter down{"eth1", "10.0.0.5", 24, {}, {}, {}, 6, 2};
  RawAdapter bare{"eth2", "", 0, {}, {}, {}, 6, kOperStatusUp};
  RawAdapter up{"wlan0", "10.1.0.5", 24, {}, {}, {}, 71, kOperStatusUp};
  const std::vector<RawAdapter> all = {lo, down, bare, up};
  // Without a name, lo is passed over as loopback, eth1 as not up and eth2 as having no address.
  // By name, eth1 is accepted although it is down, but eth2 still fails.
  EXPECT_EQ(ChooseAdapter(all, "").adapter->name, "wlan0");
  EXPECT_EQ(ChooseAdapter(all, "eth1").adapter->name, "eth1");
  const auto missing = ChooseAdapter(all, "eth9");
  EXPECT_FALSE(missing.adapter);
  EXPECT_TRUE(missing.usage_error);
  EXPECT_FALSE(ChooseAdapter(all, "eth2").adapter);
  EXPECT_FALSE(ChooseAdapter({lo, down}, "").adapter);
}

ChangeRow RowFor(size_t line, const char* address, const char* mac) {
  ChangeRow row;
  row.line = line;
  if (address) row.address = Ip(address);
  if (mac) row.mac = ParseMacText(mac);
  return row;
}

FoundDevice Reporting(const char* address, const char* mac) {
  FoundDevice d;
  d.address = Ip(address);
  d.info.mac = *ParseMacText(mac);
  return d;
}

TEST(RowMatching, RowsGoToTheirAddressOrToTheDeviceWithTheirMac) {
  const std::vector<ChangeRow> rows = {RowFor(2, "10.0.0.1", nullptr),
                                       RowFor(3, nullptr, "02:5E:91:C3:62:02"),
                                       RowFor(4, nullptr, "02:5E:91:C3:6F:0F")};
  const RowMatch m = MatchRows(rows, {Reporting("10.0.0.1", "02:5E:91:C3:60:01"),
                                      Reporting("10.0.0.2", "02:5E:91:C3:62:02")});
  EXPECT_EQ(m.error, "");
  ASSERT_EQ(m.matched.size(), 2u);
  EXPECT_EQ(m.matched[0].row, 0u);
  EXPECT_EQ(m.matched[0].address, Ip("10.0.0.1"));
  EXPECT_EQ(m.matched[1].row, 1u);
  EXPECT_EQ(m.matched[1].address, Ip("10.0.0.2"));
  ASSERT_EQ(m.unmatched.size(), 1u);
  EXPECT_EQ(m.unmatched[0].mac, "02:5E:91:C3:6F:0F");
  EXPECT_EQ(m.unmatched[0].error, "line 4: no device with this MAC among the targets");
}

TEST(RowMatching, TwoRowsForOneDeviceRefuseTheTable) {
  const RowMatch m =
      MatchRows({RowFor(2, "10.0.0.2", nullptr), RowFor(3, nullptr, "02:5E:91:C3:62:02")},
                {Reporting("10.0.0.2", "02:5E:91:C3:62:02")});
  // The second row names the device by MAC, which resolves to the address the first row already
  // took. The clash refuses the table, so even the first row is not matched.
  EXPECT_EQ(m.error, "line 3: 10.0.0.2 already has a row (line 2)");
  EXPECT_TRUE(m.matched.empty());
}

}  // namespace
}  // namespace kvr::fleet
