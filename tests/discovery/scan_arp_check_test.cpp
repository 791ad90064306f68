/*
 * Runs ScanArpCheck against a FakeArp and a MemoryLog and compares three things: the returned
 * verdict, the exact log lines in order, and the lookups the fake recorded. The parameterised
 * cases share one address and vary the MAC, so each row pins one outcome. A separate test covers
 * text that does not parse as an address, where the fake must stay unasked.
 */
#include "discovery/scan_arp_check.h"

#include <gtest/gtest.h>

#include "protocol/text.h"
#include "tests/discovery/fake_network.h"
#include "tests/support/memory_log.h"

namespace kvr {
namespace {

using testing::FakeArp;
using testing::MemoryLog;

struct ArpCase {
  // Put into the table only when `resolves` is true; otherwise it is left empty and the all-FF
  // line is expected.
  MacBytes mac;
  bool resolves;
  bool passes;
  std::vector<std::string> lines;
};

class ScanArpCheckTest : public ::testing::TestWithParam<ArpCase> {};

TEST_P(ScanArpCheckTest, LogsMacLineThenOutcome) {
  const ArpCase& c = GetParam();
  FakeArp arp;
  const uint32_t ip = *ParseIpv4("192.168.1.7");
  if (c.resolves) arp.table[ip] = c.mac;
  MemoryLog log;

  EXPECT_EQ(ScanArpCheck(arp, log, "192.168.1.7"), c.passes);
  EXPECT_EQ(log.lines, c.lines);
  // An ASSERT, because the next two checks index the first call.
  ASSERT_EQ(arp.resolve_calls.size(), 1u);
  EXPECT_EQ(arp.resolve_calls[0].first, ip);
  EXPECT_EQ(arp.resolve_calls[0].second, 0u);  // any interface
}

// The first four cases pin the accepted range of the fifth byte from both sides: 0x60 and 0xAF
// pass, 0x5F and 0xB0 fail.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ScanArpCheckTest,
    ::testing::Values(
        ArpCase{{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x01},
                true,
                true,
                {"02:5E:91:C3:60:01", "192.168.1.7: ARP Done"}},
        ArpCase{{0x02, 0x5E, 0x91, 0xC3, 0xAF, 0xFF},
                true,
                true,
                {"02:5E:91:C3:AF:FF", "192.168.1.7: ARP Done"}},
        // Out of range: nothing after the MAC line.
        ArpCase{{0x02, 0x5E, 0x91, 0xC3, 0x5F, 0x00}, true, false, {"02:5E:91:C3:5F:00"}},
        ArpCase{{0x02, 0x5E, 0x91, 0xC3, 0xB0, 0x00}, true, false, {"02:5E:91:C3:B0:00"}},
        ArpCase{{}, false, false, {"FF:FF:FF:FF:FF:FF", "192.168.1.7: Device not found!!"}},
        ArpCase{{0x00, 0x5E, 0x91, 0xC3, 0x70, 0x00},
                true,
                false,
                {"00:5E:91:C3:70:00", "192.168.1.7: Err Header00..02"}},
        // Only the first differing byte is named.
        ArpCase{{0x02, 0x5E, 0x11, 0x00, 0x70, 0x00},
                true,
                false,
                {"02:5E:11:00:70:00", "192.168.1.7: Err Header11..91"}}));

TEST(ScanArpCheck, TextThatIsNoAddressIsNotFoundWithoutAsking) {
  FakeArp arp;
  MemoryLog log;
  EXPECT_FALSE(ScanArpCheck(arp, log, "192.168.1.1000"));
  EXPECT_TRUE(arp.resolve_calls.empty());
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"FF:FF:FF:FF:FF:FF", "192.168.1.1000: Device not found!!"}));
}

}  // namespace
}  // namespace kvr
