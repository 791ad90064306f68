#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/adapter_source_linux.h"
#include "runtime/local_interfaces_linux.h"
#include "runtime/os_facts_linux.h"

namespace kvr {
namespace {

TEST(AdapterSourceLinuxTest, MapsLinkTypesToIanaTypes) {
  struct Case {
    unsigned arphrd;
    // Turns link type 1 from Ethernet into Wi-Fi; type 801 is Wi-Fi even with the flag false.
    bool wireless;
    uint8_t want;
  };
  const Case cases[] = {
      {1, false, kIfTypeEthernet},  // Ethernet, also veth and bridges
      {1, true, kIfTypeWifi},       // a Wi-Fi card shows an Ethernet link layer
      {801, false, kIfTypeWifi},    // 802.11 monitor-style link layers
      {772, false, kIfTypeLoopback},
      {768, false, kIfTypeTunnel},     // IP-in-IP
      {776, false, kIfTypeTunnel},     // SIT
      {0xFFFE, false, kIfTypeTunnel},  // tun, WireGuard
      {512, false, 23},                // PPP
      {280, false, 1},                 // CAN: other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IanaIfType(c.arphrd, c.wireless), c.want) << "ARPHRD " << c.arphrd;
  }
}

TEST(AdapterSourceLinuxTest, MapsOperstateToRfc2863) {
  struct Case {
    const char* operstate;
    // Settles the state when the text is "unknown" or empty: the same text then gives up for true
    // and down for false.
    bool running;
    uint8_t want;
  };
  const Case cases[] = {
      {"up", true, kOperStatusUp},
      {"down", false, kOperStatusDown},
      {"unknown", true, kOperStatusUp},     // loopback, tun: no carrier reporting
      {"unknown", false, kOperStatusDown},  // the same, administratively down
      {"dormant", false, 5},
      {"lowerlayerdown", false, 7},
      {"notpresent", false, 6},
      {"", true, kOperStatusUp},  // nothing readable: the flags decide
      {"", false, kOperStatusDown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OperStatusFromOperstate(c.operstate, c.running), c.want)
        << "'" << c.operstate << "' running=" << c.running;
  }
}

TEST(AdapterSourceLinuxTest, ListsTheLoopbackAsLoopback) {
  AdapterSourceLinux source;
  std::string error;
  const auto adapters = source.Enumerate(&error);
  ASSERT_TRUE(adapters.has_value()) << error;
  const auto lo = std::find_if(adapters->begin(), adapters->end(),
                               [](const RawAdapter& a) { return a.name == "lo"; });
  // Stops here when there is no loopback, because the checks below dereference the iterator.
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->if_type, kIfTypeLoopback);
  EXPECT_EQ(lo->address, "127.0.0.1");
  EXPECT_EQ(lo->prefix_length, 8);
  EXPECT_EQ(lo->friendly_name, "lo");
  EXPECT_EQ(lo->oper_status, kOperStatusUp);
  // Linux shows an all-zero hardware address for the loopback; it has to come out as no address,
  // not as six zero bytes.
  EXPECT_TRUE(lo->hardware_address.empty());
  EXPECT_FALSE(lo->description.empty());
}

TEST(LocalInterfacesLinuxTest, ReadsTheLoopbackWithItsAddressAndMask) {
  std::string error;
  const auto interfaces = ReadLocalInterfaces(&error);
  ASSERT_TRUE(interfaces.has_value()) << error;
  const auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                               [](const LocalInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_TRUE(lo->loopback());
  EXPECT_TRUE(lo->up());
  EXPECT_GT(lo->ifindex, 0);
  ASSERT_FALSE(lo->nets.empty());
  EXPECT_EQ(lo->nets.front().address, 0x7F000001u);
  EXPECT_EQ(lo->nets.front().mask, 0xFF000000u);
  EXPECT_TRUE(lo->Owns(0x7F000001u));
  EXPECT_FALSE(lo->Owns(0x7F000002u));
  EXPECT_TRUE(lo->nets.front().Holds(0x7F0D0001u));
  EXPECT_FALSE(lo->nets.front().Holds(0x0A000001u));
}

TEST(OsFactsLinuxTest, ReportsNoWindowsVersion) {
  OsFactsSourceLinux source;
  const OsFacts facts = source.Read();
  // Zero in both fields means no Windows version; the Linux kernel's own version must not appear
  // here.
  EXPECT_EQ(facts.major, 0u);
  EXPECT_EQ(facts.minor, 0u);
#if defined(__x86_64__)
  // Picked by the build target; on other targets the architecture goes unchecked.
  EXPECT_EQ(facts.architecture, kArchitectureX64);
#elif defined(__aarch64__)
  EXPECT_EQ(facts.architecture, kArchitectureArm64);
#endif
}

TEST(OsFactsLinuxTest, MapsMachineNamesToArchitectureCodes) {
  struct Case {
    const char* machine;
    // The machine name alone does not decide: x86_64 gives 9 for a 64-bit program but 0 for a
    // 32-bit one.
    bool program_64bit;
    uint16_t want;
  };
  const Case cases[] = {
      {"x86_64", true, 9},   {"x86_64", false, 0},  // a 32-bit build sees the emulated one
      {"aarch64", true, 12}, {"i686", false, 0},   {"i386", false, 0},
      {"ia64", true, 6},     {"armv7l", false, 5}, {"riscv64", true, kArchitectureUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchitectureForMachine(c.machine, c.program_64bit), c.want) << c.machine;
  }
}

}  // namespace
}  // namespace kvr
