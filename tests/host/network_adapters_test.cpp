#include "host/network_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "runtime/form3_controls.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/memory_log.h"
#include "tests/support/scripted_dialogs.h"

namespace kvr {
namespace {

using testing::FakeFormView;
using testing::MemoryLog;
using testing::ScriptedDialogs;
using Lines = std::vector<std::string>;

// The parentheses matter: with braces the initializer-list constructor would win and give a
// two-character string instead of 41 equals signs.
const std::string kSeparator(41, '=');

// Answers the queued adapter lists in order; the last one again once the queue is down to it.
class FakeAdapterSource : public AdapterSource {
 public:
  // An empty optional stands for a failed enumeration, and only then is the error text written.
  // The front answer is copied before the pop and the last one is never removed, so the queue
  // stays non-empty and front() stays valid however often this is called.
  std::optional<std::vector<RawAdapter>> Enumerate(std::string* error) override {
    ++calls;
    auto next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (!next && error) *error = failure_text;
    return next;
  }
  // Starts with one successful but empty list, which is different from a failure. That single
  // entry is also what lets Answer assign to back() at once.
  std::deque<std::optional<std::vector<RawAdapter>>> answers{std::vector<RawAdapter>{}};
  std::string failure_text = "netlink: permission denied";
  int calls = 0;
};

// Gives the name, description and friendly name different texts built from one word, so a test can
// tell which of them was logged or shown. Both concatenations must come before friendly is moved
// from.
RawAdapter Adapter(std::string friendly, std::string address, uint8_t type, uint8_t status,
                   std::vector<uint8_t> mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}) {
  RawAdapter a;
  a.name = "if-" + friendly;
  a.address = std::move(address);
  a.prefix_length = 24;
  a.description = friendly + " adapter";
  a.friendly_name = std::move(friendly);
  a.hardware_address = std::move(mac);
  a.if_type = type;
  a.oper_status = status;
  return a;
}

RawAdapter WifiUp() {
  return Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi, kOperStatusUp,
                 {0xA4, 0x5E, 0x60, 0x0B, 0xC1, 0x07});
}
// An unconnected adapter: it has no address and its status is down.
RawAdapter EthernetDown() {
  return Adapter("Ethernet", "", kIfTypeEthernet, kOperStatusDown);
}
RawAdapter EthernetUp(std::string address) {
  return Adapter("Ethernet", std::move(address), kIfTypeEthernet, kOperStatusUp);
}

class NetworkAdaptersTest : public ::testing::Test {
 protected:
  void Answer(std::vector<RawAdapter> list) { source.answers.back() = std::move(list); }
  void Then(std::optional<std::vector<RawAdapter>> list) {
    source.answers.push_back(std::move(list));
  }
  void Type(const std::string& text) {
    view.SetText(form3::kAdapterCombo, text);
    host.ComboBox1Change();
  }

  SessionState session;
  FakeAdapterSource source;
  FakeFormView view;
  MemoryLog log;
  ScriptedDialogs dialogs;
  // Must stay the last member: members are initialised in declaration order, and this one is built
  // from all those above it.
  NetworkAdapters host{session, source, view, log, dialogs};
};

TEST_F(NetworkAdaptersTest, WifiUpAndDisconnectedEthernetListOneItemAndDeriveTheSubnet) {
  Answer({EthernetDown(), WifiUp()});
  host.RefreshAdapters();

  EXPECT_EQ(view.Items(form3::kAdapterCombo), Lines{"[Wi-Fi] 192.168.1.20"});
  EXPECT_EQ(view.Text(form3::kAdapterCombo), "[Wi-Fi] 192.168.1.20");
  EXPECT_EQ(session.LocalIp, "192.168.1.20");
  EXPECT_EQ(session.SubnetPrefix, "192.168.1.");
  EXPECT_EQ(session.BroadcastIp, "192.168.1.255");
  EXPECT_TRUE(session.LocalIpValid);
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(log.lines, (Lines{"0", "Number of Index: 2", "Get useful below", kSeparator, kSeparator,
                              "if-Wi-Fi", "192.168.1.20", "Wi-Fi adapter", "Wi-Fi",
                              "A4:5E:60:0B:C1:07[A4:5E:60:0B:C1:07]", "Type: WiFi",
                              "Status: Active", kSeparator,
                              "Active Adapter:\xE3\x80\x80"
                              "1",
                              "[Wi-Fi] 192.168.1.20", "IP:192.168.1.20", "12", "192.168.1.",
                              "Broadcasting IP : 192.168.1.255"}));
}

TEST_F(NetworkAdaptersTest, OnlyWifiAndEthernetThatAreUpAreUsable) {
  struct Case {
    uint8_t type;
    uint8_t status;
    bool usable;
  };
  for (const Case c :
       {Case{kIfTypeWifi, kOperStatusUp, true}, Case{kIfTypeEthernet, kOperStatusUp, true},
        Case{kIfTypeLoopback, kOperStatusUp, false}, Case{kIfTypeTunnel, kOperStatusUp, false},
        Case{1, kOperStatusUp, false},   // other
        Case{23, kOperStatusUp, false},  // PPP
        Case{0, kOperStatusUp, false}, Case{kIfTypeWifi, kOperStatusDown, false},
        Case{kIfTypeEthernet, 7, false},  // lower layer down
        Case{kIfTypeEthernet, 0, false}}) {
    // With one queued entry, each round replaces the previous adapter. FilterActiveAdapters reads
    // the source itself, so no refresh is needed. Both conditions must hold: a usable type with
    // another status gives 0, as does another type that is up.
    Answer({Adapter("x", "10.1.2.3", c.type, c.status)});
    // The braces around type and status turn the bytes into int, so that a failure prints numbers
    // and not characters.
    EXPECT_EQ(host.FilterActiveAdapters(), c.usable ? 1u : 0u)
        << int{c.type} << "/" << int{c.status};
  }
}

TEST_F(NetworkAdaptersTest, LoopbackAndTunnelNeverReachTheComboEvenWhenUp) {
  Answer({Adapter("lo", "127.0.0.1", kIfTypeLoopback, kOperStatusUp),
          Adapter("tun0", "10.8.0.2", kIfTypeTunnel, kOperStatusUp), EthernetUp("10.0.0.5")});
  host.RefreshAdapters();
  EXPECT_EQ(view.Items(form3::kAdapterCombo), Lines{"[Ethernet] 10.0.0.5"});
  EXPECT_EQ(host.AdapterList().size(), 3u);
  ASSERT_EQ(host.ActiveAdapters().size(), 1u);
  EXPECT_EQ(host.ActiveAdapters()[0].name, "if-Ethernet");
  EXPECT_EQ(host.ActiveAdapters()[0].description, "Ethernet adapter");
}

// Windows reports an adapter that is up without an IPv4 address (its DHCP lease gone): it has no
// subnet, so it is never offered, and with nothing else the scan cannot start.
TEST_F(NetworkAdaptersTest, AnAdapterUpWithoutAnAddressIsNeverListed) {
  Answer({Adapter("Wi-Fi", "", kIfTypeWifi, kOperStatusUp), EthernetUp("10.0.0.5")});
  host.RefreshAdapters();
  EXPECT_EQ(view.Items("ComboBox1"), Lines{"[Ethernet] 10.0.0.5"});
  EXPECT_EQ(host.AdapterList().size(), 2u);
  EXPECT_EQ(session.LocalIp, "10.0.0.5");
  EXPECT_TRUE(session.LocalIpValid);

  Answer({Adapter("Wi-Fi", "", kIfTypeWifi, kOperStatusUp),
          Adapter("Ethernet", "", kIfTypeEthernet, kOperStatusUp)});
  SessionState fresh;
  NetworkAdapters alone{fresh, source, view, log, dialogs};
  log.lines.clear();
  alone.RefreshAdapters();
  EXPECT_TRUE(alone.ActiveAdapters().empty());
  EXPECT_FALSE(fresh.LocalIpValid);
  EXPECT_EQ(view.Text("Label4"), "Local Host IP Not Found!!");
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "No Active Adapter Found!!"),
            log.lines.end());
}

TEST_F(NetworkAdaptersTest, OnlyTheFirstTwentyAdaptersAreRecorded) {
  std::vector<RawAdapter> many;
  for (int i = 1; i <= 25; ++i) many.push_back(EthernetUp("10.0." + std::to_string(i) + ".1"));
  Answer(many);
  host.RefreshAdapters();

  EXPECT_EQ(host.AdapterList().size(), 20u);
  const auto items = view.Items(form3::kAdapterCombo);
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items.front(), "[Ethernet] 10.0.1.1");
  EXPECT_EQ(items.back(), "[Ethernet] 10.0.20.1");
  EXPECT_EQ(log.lines[1], "Number of Index: 20");
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "Active Adapter:\xE3\x80\x80"
                      "20"),
            log.lines.end());
}

TEST_F(NetworkAdaptersTest, HardwareAddressesOfOtherLengths) {
  struct Case {
    std::vector<uint8_t> mac;
    const char* line;
  };
  // The part before the bracket shows the bytes as they came, whatever their number. The part
  // inside always has six: missing ones are filled with zero and surplus ones cut, so 02:AB:0C
  // gains three zeros and an eight-byte address loses 07:08.
  for (const Case& c :
       {Case{{}, "[00:00:00:00:00:00]"}, Case{{0x02, 0xAB, 0x0C}, "02:AB:0C[02:AB:0C:00:00:00]"},
        Case{{1, 2, 3, 4, 5, 6, 7, 8}, "01:02:03:04:05:06:07:08[01:02:03:04:05:06]"}}) {
    Answer({Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi, kOperStatusUp, c.mac)});
    // Index 8 below counts from the start of the log, so earlier rounds must be removed. Four
    // heading lines come first, then name, address, description and friendly name, and then the
    // hardware address.
    log.lines.clear();
    host.FilterActiveAdapters();
    ASSERT_GE(log.lines.size(), 9u);
    EXPECT_EQ(log.lines[8], c.line);
  }
}

TEST_F(NetworkAdaptersTest, ChoosingTheSecondAdapterThenRefreshingGoesBackToTheFirst) {
  Answer({WifiUp(), EthernetUp("10.20.30.40")});
  host.RefreshAdapters();
  EXPECT_EQ(session.LocalIp, "192.168.1.20");

  Type("[Ethernet] 10.20.30.40");  // what a selection leaves in the box
  EXPECT_EQ(session.LocalIp, "10.20.30.40");
  EXPECT_EQ(session.SubnetPrefix, "10.20.30.");
  EXPECT_EQ(session.BroadcastIp, "10.20.30.255");
  EXPECT_TRUE(session.LocalIpValid);

  host.SpeedButton5Click();
  EXPECT_EQ(view.Text(form3::kAdapterCombo), "[Wi-Fi] 192.168.1.20");
  EXPECT_EQ(session.LocalIp, "192.168.1.20");
  EXPECT_EQ(session.SubnetPrefix, "192.168.1.");
  EXPECT_EQ(session.BroadcastIp, "192.168.1.255");
  EXPECT_EQ(source.calls, 2);
}

TEST_F(NetworkAdaptersTest, RefreshFindingNoneAfterASuccessKeepsItemsAndAddressButInvalidates) {
  Answer({WifiUp(), EthernetUp("10.20.30.40")});
  Then(std::vector<RawAdapter>{EthernetDown()});
  host.RefreshAdapters();
  log.lines.clear();

  host.RefreshAdapters();
  EXPECT_EQ(view.Items(form3::kAdapterCombo),
            (Lines{"[Wi-Fi] 192.168.1.20", "[Ethernet] 10.20.30.40"}));
  EXPECT_EQ(session.LocalIp, "192.168.1.20");
  EXPECT_EQ(session.SubnetPrefix, "192.168.1.");
  EXPECT_FALSE(session.LocalIpValid);
  EXPECT_EQ(view.Text(form3::kAdapterErrorLabel), "Local Host IP Not Found!!");
  EXPECT_EQ(view.FontColor(form3::kAdapterErrorLabel), kRed);
  EXPECT_EQ(log.lines, (Lines{"0", "Number of Index: 1", "Get useful below", kSeparator, kSeparator,
                              "No Active Adapter Found!!", "Local Host IP Not Found!!"}));

  // The old items still stand for their adapters.
  Type("[Ethernet] 10.20.30.40");
  EXPECT_EQ(session.LocalIp, "10.20.30.40");
  EXPECT_TRUE(session.LocalIpValid);
  // The error text stays until something else replaces it.
  EXPECT_EQ(view.Text(form3::kAdapterErrorLabel), "Local Host IP Not Found!!");
}

TEST_F(NetworkAdaptersTest, NoAdapterAtStartLeavesTheDefaults) {
  Answer({Adapter("lo", "127.0.0.1", kIfTypeLoopback, kOperStatusUp)});
  host.RefreshAdapters();
  EXPECT_TRUE(view.Items(form3::kAdapterCombo).empty());
  EXPECT_EQ(session.LocalIp, "0.0.0.0");
  EXPECT_EQ(session.SubnetPrefix, "192.168.100.100");
  EXPECT_EQ(session.BroadcastIp, "192.168.100.255");
  EXPECT_FALSE(session.LocalIpValid);
  EXPECT_EQ(view.Text(form3::kAdapterErrorLabel), "Local Host IP Not Found!!");
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(NetworkAdaptersTest, TypingTheNullAddressShowsTheSelectIpBox) {
  Answer({WifiUp()});
  host.RefreshAdapters();
  log.lines.clear();

  Type("0.0.0.0");
  const std::string m = "Selected InValid IP!! \"0.0.0.0\" ";
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text, m);
  EXPECT_EQ(dialogs.shown[0].title, "Select IP");
  EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kOk);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kError);
  EXPECT_EQ(view.Text(form3::kAdapterErrorLabel), m);
  EXPECT_EQ(view.FontColor(form3::kAdapterErrorLabel), kRed);
  EXPECT_FALSE(session.LocalIpValid);
  EXPECT_EQ(session.LocalIp, "192.168.1.20");
  EXPECT_EQ(log.lines, Lines{m});
}

TEST_F(NetworkAdaptersTest, TextMatchingNoItemIsTakenOnlyWhenItIsAnAddress) {
  Answer({WifiUp()});
  host.RefreshAdapters();
  struct Case {
    const char* text;
    bool valid;
    const char* local_ip;
    size_t boxes;
  };
  // Each case starts from the adapter chosen again.
  for (const Case c :
       {Case{"1", false, "192.168.1.20", 0}, Case{"192.168.", false, "192.168.1.20", 0},
        Case{"[Wi-Fi] 192.168.1.2", false, "192.168.1.20", 0}, Case{"", false, "192.168.1.20", 0},
        Case{"192.168.7.9", true, "192.168.7.9", 0}, Case{"010.001.002.003", true, "10.1.2.3", 0},
        Case{"192.168.1.256", false, "192.168.1.20", 0},
        Case{"00.0.000.0", false, "192.168.1.20", 1}}) {
    Type("[Wi-Fi] 192.168.1.20");
    ASSERT_TRUE(session.LocalIpValid);
    dialogs.shown.clear();

    Type(c.text);
    EXPECT_EQ(session.LocalIpValid, c.valid) << c.text;
    EXPECT_EQ(session.LocalIp, c.local_ip) << c.text;
    EXPECT_EQ(dialogs.shown.size(), c.boxes) << c.text;
  }
  // The last case is rejected, so the prefix is still the one set when the Wi-Fi item was chosen
  // again just before it.
  EXPECT_EQ(session.SubnetPrefix, "192.168.1.");
}

TEST_F(NetworkAdaptersTest, FailedEnumerationTellsTheUserAndLeavesNoAdapter) {
  source.answers.back() = std::nullopt;
  host.RefreshAdapters();

  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text,
            "The network adapters could not be read.\n    . netlink: permission denied");
  EXPECT_EQ(dialogs.shown[0].title, "Network Adapter");
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kError);
  EXPECT_FALSE(session.LocalIpValid);
  EXPECT_EQ(view.Text(form3::kAdapterErrorLabel), "Local Host IP Not Found!!");
  EXPECT_EQ(log.lines, (Lines{"-1", "Number of Index: 0", "Get useful below", kSeparator,
                              "No Active Adapter Found!!", "Local Host IP Not Found!!"}));
}

TEST_F(NetworkAdaptersTest, FailedEnumerationAfterASuccessKeepsTheComboAndAddress) {
  Answer({WifiUp()});
  Then(std::nullopt);
  host.RefreshAdapters();
  host.RefreshAdapters();
  EXPECT_TRUE(host.AdapterList().empty());
  EXPECT_EQ(view.Items(form3::kAdapterCombo), Lines{"[Wi-Fi] 192.168.1.20"});
  EXPECT_EQ(session.LocalIp, "192.168.1.20");
  EXPECT_FALSE(session.LocalIpValid);
}

TEST_F(NetworkAdaptersTest, SubnetPrefixOfStopsAtTheThirdDot) {
  struct Case {
    const char* address;
    const char* prefix;
  };
  // The prefix includes the third dot. Text with fewer than three dots comes back whole, as
  // "10.0.0" does, and nothing checks that the parts are numbers.
  for (const Case c :
       {Case{"192.168.1.20", "192.168.1."}, Case{"10.0.0.1", "10.0.0."}, Case{"10.0.0", "10.0.0"},
        Case{"10.0.", "10.0."}, Case{"", ""}, Case{"1.2.3.4.5", "1.2.3."}, Case{"...", "..."},
        Case{"a.b.c.d", "a.b.c."}}) {
    log.lines.clear();
    EXPECT_EQ(host.SubnetPrefixOf(c.address), c.prefix);
    EXPECT_EQ(log.lines, (Lines{std::to_string(std::string(c.address).size()), c.prefix}));
  }
}

}  // namespace
}  // namespace kvr
