// The setup session on virtual time: activation, the first link, re-linking, the presence watch,
// re-opening for another device, the device actions and the page's handler boundary.

#include <gmock/gmock.h>

#include "protocol/text.h"
#include "runtime/form1_controls.h"
#include "setup_page/session_texts.h"
#include "setup_page/setup_session.h"
#include "tests/setup_session/setup_fixture.h"

namespace kvr::testing {
namespace {

using ::testing::ElementsAre;
namespace st = session_text;

// The four frames begin with the same four bytes and differ from the fifth on. Tests compare the
// whole vector with what was written, so a missing or extra trailing byte fails as surely as a
// wrong command.
const Bytes kLocateFrame{0x5A, 0x35, 0x77, 0xA5, 0x1D};
const Bytes kRebootFrame{0x5A, 0x35, 0x77, 0xA5, 0x2D};
const Bytes kResetFrame{0x5A, 0x35, 0x77, 0xA5, 0x5E, 0x01};
const Bytes kLinkFrame{0x5A, 0x35, 0x77, 0xA5, 0x21, 0x00, 0x00};

class SessionTest : public SetupPageTest {
 protected:
  // Takes an absolute virtual time, so several checks can be measured from one remembered moment
  // such as a click. It must not lie in the past, since the difference goes to RunFor as it is.
  // Time can end up later than at_ms when a handler itself waits on the loop.
  void RunUntil(int64_t at_ms) { loop.RunFor(static_cast<int>(at_ms - loop.NowMs())); }
};

TEST_F(SessionTest, CreationColoursTheSignalLabel) {
  EXPECT_EQ(view.FontColor(form1::kRssiLabel), kRssiPink);
}

TEST_F(SessionTest, ActivationStartsASessionAndLinksAfter100Ms) {
  view.SetText(form1::kDeviceLabel, "xxxx");
  view.SetText(form1::kLocationLabel, "xxxx");
  tcp.ScriptReply(LinkReplyBytes());
  page.FormActivate();
  EXPECT_THAT(log.lines, ElementsAre("Form1 Start", "Local IP:192.168.1.5"));
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Local IP: 192.168.1.5");
  EXPECT_EQ(Panel(form1::kStatusBar1, 1), "IP: 192.168.1.16");
  EXPECT_EQ(session.TargetIp, "192.168.1.16");
  EXPECT_EQ(state().LocalIp, "192.168.1.5");
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "");
  EXPECT_EQ(view.Text(form1::kLocationLabel), "");
  EXPECT_TRUE(state().DeviceReachable);
  EXPECT_TRUE(state().PageActivated);
  loop.RunFor(99);
  EXPECT_EQ(Connections(), 0u);
  loop.RunFor(1);
  ASSERT_EQ(Connections(), 1u);
  EXPECT_EQ(Written(0), kLinkFrame);
  EXPECT_EQ(tcp.connections[0].host, "192.168.1.16");
  loop.RunFor(1000);
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Zento kVR-M410");
  EXPECT_TRUE(Logged("RX Size:196"));
  EXPECT_EQ(Connections(), 1u);  // the one-shot link timer stays stopped
}

TEST_F(SessionTest, ReactivationOnlyLogsTheStart) {
  OpenLinked();
  const auto lines_before = log.lines.size();
  view.SetPanelText(form1::kStatusBar2, 0, "Set Locator done!");
  session.SelectedDeviceIp = "192.168.1.99";
  page.FormActivate();  // a message box closed over the page
  loop.RunFor(5000);
  ASSERT_EQ(log.lines.size(), lines_before + 1);
  EXPECT_EQ(log.lines.back(), "Form1 Start");
  EXPECT_EQ(session.TargetIp, "192.168.1.16");
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Set Locator done!");
  EXPECT_EQ(Connections(), 1u);
}

TEST_F(SessionTest, LinkTimerTickInsideAnExchangeIsDropped) {
  FakePeer peer;
  peer.reply.push_back({1000, StatusReplyBytes(CMD_LOCATE)});
  tcp.Script(peer);
  uint8_t pending_after_tick = 0;
  page.FormActivate();  // the link timer is due at 100 ms
  loop.PostAt(50, [&] { page.Image3Click(); });
  loop.PostAt(150, [&] { pending_after_tick = state().PendingCommand; });
  loop.RunFor(5000);
  EXPECT_EQ(pending_after_tick, CMD_LOCATE);
  // The one-shot tick came and went inside the locate: no link, then or later.
  ASSERT_EQ(Connections(), 1u);
  EXPECT_EQ(Written(0), kLocateFrame);
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Set Locator done!");
  EXPECT_EQ(state().PendingCommand, 0);
}

// The first link starts at 100 ms, times out at 3100 ms and is followed by another at 3300 ms. The
// second scripted reply serves that one, which then fills the page.
TEST_F(SessionTest, TimeOutLinksAgain200MsLater) {
  tcp.Script(FakePeer{});  // accepts, never answers
  tcp.ScriptReply(LinkReplyBytes());
  page.FormActivate();
  loop.RunFor(100 + 3000);  // the first link's whole wait
  EXPECT_TRUE(Logged("Wait RX Timeout!"));
  ASSERT_EQ(Connections(), 1u);
  loop.RunFor(199);
  EXPECT_EQ(Connections(), 1u);
  loop.RunFor(1);
  ASSERT_EQ(Connections(), 2u);
  EXPECT_EQ(Written(1), kLinkFrame);
  loop.RunFor(500);
  EXPECT_TRUE(state().SettingsShown);
}

TEST_F(SessionTest, UnansweredDeviceIsAskedAgainAfterEveryTimeOut) {
  for (int i = 0; i < 3; ++i) tcp.Script(FakePeer{});
  page.FormActivate();
  // One cycle is 3000 ms of waiting plus 200 ms of pause, so links fall at 100, 3300, 6500 and
  // 9700 ms. The run stops at 9699 ms, after the third time-out but 1 ms before the fourth link.
  loop.RunFor(100 + 3 * 3200 - 1);
  // Each wait of 3 s is followed by a new link 200 ms later.
  EXPECT_EQ(Connections(), 3u);
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Wait RX Timeout!"), 3);
  loop.RunFor(1);
  EXPECT_EQ(Connections(), 4u);
}

// No peer is scripted, so the connection is refused. Unlike a time-out, this starts no relink: one
// attempt in 20 s, no box, and the device still counts as reachable.
TEST_F(SessionTest, RefusedConnectionAtOpeningIsTriedOnce) {
  page.FormActivate();
  loop.RunFor(20000);
  EXPECT_EQ(tcp.connect_attempts, 1);
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_TRUE(state().DeviceReachable);
}

TEST_F(SessionTest, PresenceWatchLosesAndFindsTheDevice) {
  OpenLinked();
  arp.answers = {kMacNotFound, kFamilyMac};
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  const int64_t clicked = loop.NowMs();
  page.Image3Click();
  EXPECT_EQ(Written(1), kLocateFrame);
  RunUntil(clicked + 7999);
  EXPECT_TRUE(arp.calls.empty());
  log.lines.clear();

  RunUntil(clicked + 8000);
  ASSERT_EQ(arp.calls.size(), 1u);
  EXPECT_EQ(arp.calls[0].first, *ParseIpv4("192.168.1.16"));
  EXPECT_EQ(arp.calls[0].second, *ParseIpv4("192.168.1.5"));
  EXPECT_THAT(log.lines, ElementsAre("ARP Check: 192.168.1.16", "FF:FF:FF:FF:FF:FF"));
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Device not found!!");
  EXPECT_EQ(view.FontColor(form1::kDeviceLabel), kRed);
  EXPECT_EQ(view.Text(form1::kLocationLabel), "");
  EXPECT_FALSE(state().DeviceReachable);
  // Commands that need the device are off now.
  page.Image3Click();
  EXPECT_EQ(Connections(), 2u);

  log.lines.clear();
  // The entry was just resolved: the device answered ARP itself, no connection confirms it.
  tcp.ScriptReply(LinkReplyBytes());
  RunUntil(clicked + 12999);
  EXPECT_EQ(arp.calls.size(), 1u);
  RunUntil(clicked + 13000);
  EXPECT_THAT(log.lines, ElementsAre("Re-Get Device..", "ARP Check: 192.168.1.16",
                                     "02:5E:91:C3:6A:10", "ARP Done", "RX Size:196"));
  ASSERT_EQ(Connections(), 3u);
  EXPECT_EQ(Written(2), kLinkFrame);
  EXPECT_TRUE(state().DeviceReachable);
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Zento kVR-M410");
  EXPECT_EQ(view.Text(form1::kLocationLabel), "Locate: Lab 3");
  // Back to the long period.
  arp.fallback = kFamilyMac;
  RunUntil(clicked + 20999);
  EXPECT_EQ(arp.calls.size(), 2u);
  RunUntil(clicked + 21000);
  EXPECT_EQ(arp.calls.size(), 3u);
  EXPECT_EQ(Connections(), 3u);  // a pass while reachable only checks
}

TEST_F(SessionTest, OnlyAnUnconfirmedNeighbourEntryIsCheckedWithAConnection) {
  struct Case {
    bool stale;
    size_t confirming;  // connections the check makes
  };
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.stale);
    page.FormClose();
    tcp.connections.clear();
    OpenLinked();
    tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
    const int64_t clicked = loop.NowMs();
    page.Image3Click();
    arp.fallback = kFamilyMac;
    arp.stale = c.stale;
    arp.entry_checks.clear();
    // Three passes; the stale entry's device takes each confirming connection.
    for (size_t i = 0; i < 3 * c.confirming; ++i) tcp.ScriptSink();
    RunUntil(clicked + 3 * 8000);
    EXPECT_EQ(arp.entry_checks.size(), 3u);
    EXPECT_EQ(Connections(), 2u + 3 * c.confirming);
    for (size_t i = 2; i < Connections(); ++i) EXPECT_TRUE(Written(i).empty());
    EXPECT_TRUE(state().DeviceReachable);
    EXPECT_EQ(view.Text(form1::kDeviceLabel), "Zento kVR-M410");
  }
}

TEST_F(SessionTest, PresentDeviceKeepsItsClientFreeBetweenChecks) {
  // A present device, checked every 8 s: a "Find me" at any moment goes out.
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  const int64_t clicked = loop.NowMs();
  page.Image3Click();
  arp.fallback = kFamilyMac;
  // Were it asked to, the device would take each connection after a busy moment.
  for (int i = 0; i < 5; ++i) {
    FakePeer slow;
    slow.connect_delay_ms = 300;
    tcp.Script(slow);
  }
  int busy = 0;
  int samples = 0;
  for (int64_t at = clicked + 100; at < clicked + 40000; at += 50) {
    loop.PostAt(at, [this, &busy, &samples] {
      ++samples;
      if (state().ConnectionOpen) ++busy;
    });
  }
  RunUntil(clicked + 40000);
  EXPECT_GT(samples, 700);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(Connections(), 2u);
}

TEST_F(SessionTest, StaleNeighbourEntryOfAVanishedDeviceIsReportedAtTheFirstTick) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  const int64_t clicked = loop.NowMs();
  page.Image3Click();
  // The neighbour table still answers with the device's MAC address, but nothing takes the
  // connection any more.
  arp.answers = {kFamilyMac};
  arp.stale = true;
  FakePeer gone;
  gone.connect_delay_ms = 60000;
  tcp.Script(gone);
  log.lines.clear();
  RunUntil(clicked + 7999);
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Zento kVR-M410");
  RunUntil(clicked + 8000);
  // The first tick reports it, after the bounded wait for the connection.
  EXPECT_EQ(loop.NowMs(), clicked + 8000 + kPresenceConfirmMs);
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Device not found!!");
  EXPECT_EQ(view.FontColor(form1::kDeviceLabel), kRed);
  EXPECT_EQ(view.Text(form1::kLocationLabel), "");
  EXPECT_FALSE(state().DeviceReachable);
  EXPECT_THAT(log.lines,
              ElementsAre("ARP Check: 192.168.1.16", "02:5E:91:C3:6A:10", "No TCP answer"));
  EXPECT_EQ(Connections(), 3u);
  EXPECT_TRUE(Written(2).empty());
  EXPECT_FALSE(state().ConnectionOpen);
  // The lost device is looked for again after the short period.
  RunUntil(clicked + 8000 + kPresenceConfirmMs + 5000);
  EXPECT_EQ(arp.calls.size(), 2u);
}

// One answer to a presence check and what the page must make of it. The last log line also tells
// the test whether to expect a confirming connection, so a passing row has to end in "ARP Done".
struct ArpCase {
  const char* name;
  MacBytes mac;
  std::vector<std::string> log_after_check;  // lines after "ARP Check: ..."
  std::string label4;                        // "" = unchanged
  bool reachable;
  // Milliseconds from this check to the next: 8000 while the device counts as reachable, 5000 once
  // it is lost.
  int next_interval;
};

class PresenceCheckTest : public SessionTest, public ::testing::WithParamInterface<ArpCase> {};

TEST_P(PresenceCheckTest, ReportsByOutcome) {
  const ArpCase& c = GetParam();
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  const int64_t clicked = loop.NowMs();
  page.Image3Click();
  arp.answers = {c.mac};
  // A pass is confirmed by the device taking a connection.
  const bool passes = !c.log_after_check.empty() && c.log_after_check.back() == "ARP Done";
  if (passes) tcp.ScriptSink();
  arp.stale = true;
  log.lines.clear();
  RunUntil(clicked + 8000);
  std::vector<std::string> expected{"ARP Check: 192.168.1.16"};
  expected.insert(expected.end(), c.log_after_check.begin(), c.log_after_check.end());
  EXPECT_EQ(log.lines, expected);
  if (c.label4.empty()) {
    EXPECT_EQ(view.Text(form1::kDeviceLabel), "Zento kVR-M410");
    EXPECT_EQ(view.FontColor(form1::kDeviceLabel), kTeal);
    EXPECT_EQ(view.Text(form1::kLocationLabel), "Locate: Lab 3");
  } else {
    EXPECT_EQ(view.Text(form1::kDeviceLabel), c.label4);
    EXPECT_EQ(view.FontColor(form1::kDeviceLabel), kRed);
    EXPECT_EQ(view.Text(form1::kLocationLabel), "");
  }
  EXPECT_EQ(state().DeviceReachable, c.reachable);
  EXPECT_EQ(Connections(), passes ? 3u : 2u);
  // The next check comes one period later.
  RunUntil(clicked + 8000 + c.next_interval - 1);
  EXPECT_EQ(arp.calls.size(), 1u);
  RunUntil(clicked + 8000 + c.next_interval);
  EXPECT_EQ(arp.calls.size(), 2u);
}

// The rows show three results. With the expected first bytes, a fifth byte of 0x60 or 0xAF passes
// and is confirmed. 0x5F and 0xB0 lie just outside: the address is logged and nothing else
// changes, so the device stays reachable without "ARP Done" or a connection. A not-found answer or
// a wrong early byte loses the device. The error line gives the byte found and then the one
// wanted, so 0x92 where 0x91 belongs logs "Err92..91".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PresenceCheckTest,
    ::testing::Values(
        ArpCase{"PassLow",
                {0x02, 0x5E, 0x91, 0xC3, 0x60, 0x01},
                {"02:5E:91:C3:60:01", "ARP Done"},
                "",
                true,
                8000},
        ArpCase{"PassHigh",
                {0x02, 0x5E, 0x91, 0xC3, 0xAF, 0xFF},
                {"02:5E:91:C3:AF:FF", "ARP Done"},
                "",
                true,
                8000},
        ArpCase{"BelowRange",
                {0x02, 0x5E, 0x91, 0xC3, 0x5F, 0x00},
                {"02:5E:91:C3:5F:00"},
                "",
                true,
                8000},
        ArpCase{"AboveRange",
                {0x02, 0x5E, 0x91, 0xC3, 0xB0, 0x00},
                {"02:5E:91:C3:B0:00"},
                "",
                true,
                8000},
        ArpCase{"NotFound", kMacNotFound, {"FF:FF:FF:FF:FF:FF"}, "Device not found!!", false, 5000},
        ArpCase{"OtherVendorByte0",
                {0x00, 0x5E, 0x91, 0xC3, 0x70, 0x00},
                {"00:5E:91:C3:70:00", "Err00..02"},
                "Not kVR product!!",
                false,
                5000},
        ArpCase{"OtherVendorByte2",
                {0x02, 0x5E, 0x92, 0xC3, 0x70, 0x00},
                {"02:5E:92:C3:70:00", "Err92..91"},
                "Not kVR product!!",
                false,
                5000}),
    [](const ::testing::TestParamInfo<ArpCase>& p) { return std::string(p.param.name); });

// The first click alone would bring a check 8000 ms later, which is 3000 ms after the second
// click. None before second + 7999 shows that the second click restarted the period and did not
// add another timer.
TEST_F(SessionTest, FindMeTwiceRestartsThePeriodEachTime) {
  OpenLinked();
  arp.fallback = kFamilyMac;
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  page.Image3Click();
  loop.RunFor(5000);
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  const int64_t second = loop.NowMs();
  page.Image3Click();
  RunUntil(second + 7999);
  EXPECT_TRUE(arp.calls.empty());
  RunUntil(second + 8000);
  EXPECT_EQ(arp.calls.size(), 1u);
}

TEST_F(SessionTest, WatchDoesNotRunBeforeFindMe) {
  OpenLinked();
  // Long enough for seven periods of 8 s, so a watch started by the link alone would be seen.
  loop.RunFor(60000);
  EXPECT_TRUE(arp.calls.empty());
}

TEST_F(SessionTest, ReplyAfterThePageClosedLeavesTheNextShowingToFillTheEditors) {
  tcp.ScriptReply(LinkReplyBytes(), 300);
  page.FormActivate();
  loop.PostAfter(200, [this] { page.FormClose(); });  // closed while the link waits
  loop.RunFor(1000);

  LinkFields fresh;
  fresh.ap_ssid = "Fresh";
  tcp.ScriptReply(LinkReplyBytes(fresh));
  page.FormActivate();
  loop.RunFor(1000);
  EXPECT_EQ(view.Text(form1::kApSsidEdit), "Fresh");
}

TEST_F(SessionTest, ReopeningForAnotherDeviceStartsAFreshSession) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  page.Image3Click();
  page.FormClose();
  EXPECT_FALSE(state().PageActivated);
  EXPECT_FALSE(state().SettingsShown);
  loop.RunFor(30000);
  EXPECT_TRUE(arp.calls.empty());  // the watch stopped with the page

  session.SelectedDeviceIp = "192.168.1.17";
  LinkFields other;
  other.address = {192, 168, 1, 17};
  other.type = 0xB6;
  other.ap_ssid = "SecondAP";
  other.rssi_hi = 0;
  other.rssi_lo = 0;
  tcp.ScriptReply(LinkReplyBytes(other));
  view.SetText(form1::kApSsidEdit, "left from the first device");
  page.FormActivate();
  EXPECT_EQ(session.TargetIp, "192.168.1.17");
  EXPECT_EQ(Panel(form1::kStatusBar1, 1), "IP: 192.168.1.17");
  EXPECT_TRUE(state().KnownModel);  // kept until the new reply replaces it
  loop.RunFor(100);
  ASSERT_EQ(Connections(), 3u);
  EXPECT_EQ(tcp.connections[2].host, "192.168.1.17");
  loop.RunFor(500);
  EXPECT_EQ(view.Text(form1::kApSsidEdit), "SecondAP");  // filled again for the new showing
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Unknow Device??");
  EXPECT_FALSE(state().KnownModel);
  EXPECT_EQ(view.Text(form1::kRssiLabel), "RSSI: -60dBm");  // no reading: the first device's stays
}

// The page closes at 3100 ms, right at the time-out, while the next link is due at 3300 ms. A
// reply is scripted so that a relink left running would succeed and show in both checks.
TEST_F(SessionTest, ClosingCancelsAPendingRelink) {
  tcp.Script(FakePeer{});
  page.FormActivate();
  loop.RunFor(100 + 3000);
  page.FormClose();
  tcp.ScriptReply(LinkReplyBytes());
  loop.RunFor(5000);
  EXPECT_EQ(Connections(), 1u);
  EXPECT_FALSE(state().SettingsShown);
}

TEST_F(SessionTest, DeviceActionsSendTheirExactFrames) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_RESET_DEFAULT));
  tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT));
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  page.Image10Click();
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Flash Config been kill!");
  page.Image11Click();
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "M4 Reset Execute!");
  page.Image3Click();
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Set Locator done!");
  ASSERT_EQ(Connections(), 4u);
  EXPECT_EQ(Written(1), kResetFrame);
  EXPECT_EQ(Written(2), kRebootFrame);
  EXPECT_EQ(Written(3), kLocateFrame);

  ASSERT_EQ(dialogs.shown.size(), 4u);
  EXPECT_EQ(dialogs.shown[0].text,
            "Reset to default setting, execute?\n    . Device will Reboot immediately!");
  EXPECT_EQ(dialogs.shown[0].title, "Confirm");
  EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kYesNo);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kQuestion);
  EXPECT_EQ(dialogs.shown[1].text, "Reset default complete,\n    . Reboot complete.");
  EXPECT_EQ(dialogs.shown[1].title, "Information");
  EXPECT_EQ(dialogs.shown[1].icon, Icon::kInformation);
  EXPECT_EQ(dialogs.shown[2].text, "Reboot device, execute?");
  EXPECT_EQ(dialogs.shown[3].text, "Reboot complete.");
  EXPECT_EQ(dialogs.shown[3].buttons, Buttons::kOk);
}

// Two boxes in all means that each refused question is also the end of its action, with no closing
// box.
TEST_F(SessionTest, AnsweringNoSendsNothing) {
  OpenLinked();
  dialogs.answers = {Answer::kNo, Answer::kNo};
  page.Image10Click();
  page.Image11Click();
  EXPECT_EQ(Connections(), 1u);
  EXPECT_EQ(dialogs.shown.size(), 2u);
}

TEST_F(SessionTest, ConfirmedActionsOnALostDeviceSayNothingWasSent) {
  OpenLinked();
  // Set directly, which spares the test a run of the presence watch.
  state().DeviceReachable = false;
  page.Image10Click();
  page.Image11Click();
  EXPECT_EQ(Connections(), 1u);
  ASSERT_EQ(dialogs.shown.size(), 4u);
  // Boxes 0 and 2 are the confirmation questions, as the page asks before it finds that the device
  // is lost. The message that nothing was sent follows each "yes".
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(dialogs.shown[i].text, std::string(kNotReachableText));
    EXPECT_EQ(dialogs.shown[i].title, std::string(kNotReachableTitle));
    EXPECT_EQ(dialogs.shown[i].buttons, Buttons::kOk);
  }
  // "Find me" does nothing at all, the watch included.
  page.Image3Click();
  EXPECT_FALSE(page.state().ConnectionOpen);
  EXPECT_EQ(Connections(), 1u);
  loop.RunFor(20000);
  EXPECT_TRUE(arp.calls.empty());
}

TEST_F(SessionTest, RefusedRebootIsSentAgainAtOnce) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT, 0x00));
  tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT));
  page.Image11Click();
  ASSERT_EQ(Connections(), 3u);
  EXPECT_EQ(Written(2), kRebootFrame);
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "M4 Reset Execute!");
  EXPECT_EQ(dialogs.shown.back().text, "Reboot complete.");
}

// One box per click, each the busy message, so the transfer check comes before any confirmation
// question. An action that asked first would add a box and break the count of four.
TEST_F(SessionTest, UserActionsAreRefusedWhileATransferHoldsThePage) {
  OpenLinked();
  state().TransferInProgress = true;
  page.Image3Click();
  page.Image10Click();
  page.Image11Click();
  page.Image9Click();
  EXPECT_EQ(Connections(), 1u);
  ASSERT_EQ(dialogs.shown.size(), 4u);
  for (const auto& box : dialogs.shown) {
    EXPECT_EQ(box.text, std::string(kBusyText));
    EXPECT_EQ(box.title, std::string(kBusyTitle));
  }
}

// The link opens at 100 ms and is answered about 2 s later, so the click at 500 ms falls inside
// it. Here the question is asked first and the busy box follows the "yes". The link must survive
// this and still fill the page.
TEST_F(SessionTest, ActionDuringAnExchangeDoesNotClaimARebootWasSent) {
  FakePeer slow;
  slow.reply.push_back({2000, LinkReplyBytes()});
  tcp.Script(slow);
  page.FormActivate();
  loop.PostAt(500, [&] { page.Image11Click(); });
  loop.RunFor(3000);
  ASSERT_EQ(Connections(), 1u);
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].title, std::string(kBusyTitle));
  // Only a link is open: the device is busy, no transfer is running.
  EXPECT_EQ(dialogs.shown[1].text,
            "The device is busy with a request.\n    . Please wait until it ends.");
  EXPECT_TRUE(state().SettingsShown);
}

TEST_F(SessionTest, FailedTransferIsShownAndThePageGoesOn) {
  OpenLinked();
  view.SetText(form1::kLocationEdit, "Hall");
  tcp.ScriptSink();  // the header's connection; the data connection is then refused
  page.Image9Click();
  ASSERT_FALSE(dialogs.shown.empty());
  EXPECT_EQ(dialogs.shown.back().title, "Error");  // the standard error box
  EXPECT_EQ(dialogs.shown.back().text, "Socket Error # 10061\nConnection refused.");
  EXPECT_FALSE(state().TransferInProgress);
  EXPECT_FALSE(state().ConnectionOpen);
  // The page still works.
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  page.Image3Click();
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Set Locator done!");
}

// What the device answered decides the closing box of a reset or a reboot.
struct ActionOutcomeCase {
  const char* name;
  bool reboot;
  // What the device does for each connection of the action, in order. A default FakePeer accepts
  // and stays silent, which ends in a time-out.
  std::vector<FakePeer> peers;
  size_t requests;  // connections the action makes
  std::string box;
  std::string title;
  Icon icon;
};

// A peer that sends the given reply after 5 ms, well within the 3 s the page waits.
FakePeer Answering(Bytes reply) {
  FakePeer p;
  p.reply.push_back({5, std::move(reply)});
  return p;
}

class ActionOutcomeTest : public SessionTest,
                          public ::testing::WithParamInterface<ActionOutcomeCase> {};

TEST_P(ActionOutcomeTest, DoneBoxOnlyWhenAcknowledged) {
  const ActionOutcomeCase& c = GetParam();
  OpenLinked();
  for (const FakePeer& p : c.peers) tcp.Script(p);
  // Dropped so that index 0 is the question and index 1 the closing box under test.
  dialogs.shown.clear();
  if (c.reboot) {
    page.Image11Click();
  } else {
    page.Image10Click();
  }
  // The extra one is the link made by OpenLinked.
  EXPECT_EQ(Connections(), 1 + c.requests);
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].text, c.box);
  EXPECT_EQ(dialogs.shown[1].title, c.title);
  EXPECT_EQ(dialogs.shown[1].icon, c.icon);
}

// A reboot is asked up to three times while the device refuses. The last result decides the box: a
// refusal followed by silence reads "not confirmed" and not "not done". A refused reset is not
// repeated, so its row expects a single request.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ActionOutcomeTest,
    ::testing::Values(
        ActionOutcomeCase{"RebootAcknowledged",
                          true,
                          {Answering(StatusReplyBytes(CMD_REBOOT))},
                          1,
                          "Reboot complete.",
                          "Information",
                          Icon::kInformation},
        ActionOutcomeCase{"RebootRefusedUpToTheBound",
                          true,
                          {Answering(StatusReplyBytes(CMD_REBOOT, 0x15)),
                           Answering(StatusReplyBytes(CMD_REBOOT, 0x15)),
                           Answering(StatusReplyBytes(CMD_REBOOT, 0x15))},
                          3,
                          "Reboot not done,\n    . The device refused the request.",
                          "Error found!",
                          Icon::kError},
        ActionOutcomeCase{"RebootRefusedThenUnanswered",
                          true,
                          {Answering(StatusReplyBytes(CMD_REBOOT, 0x15)), FakePeer{}},
                          2,
                          "Reboot not confirmed,\n    . The device did not answer the request.",
                          "Error found!",
                          Icon::kError},
        ActionOutcomeCase{"RebootUnanswered",
                          true,
                          {FakePeer{}},
                          1,
                          "Reboot not confirmed,\n    . The device did not answer the request.",
                          "Error found!",
                          Icon::kError},
        ActionOutcomeCase{"ResetAcknowledged",
                          false,
                          {Answering(StatusReplyBytes(CMD_RESET_DEFAULT))},
                          1,
                          "Reset default complete,\n    . Reboot complete.",
                          "Information",
                          Icon::kInformation},
        ActionOutcomeCase{"ResetRefused",
                          false,
                          {Answering(StatusReplyBytes(CMD_RESET_DEFAULT, 0x00))},
                          1,
                          "Reset default not done,\n    . The device refused the request.",
                          "Error found!",
                          Icon::kError},
        ActionOutcomeCase{
            "ResetUnanswered",
            false,
            {FakePeer{}},
            1,
            "Reset default not confirmed,\n    . The device did not answer the request.",
            "Error found!",
            Icon::kError}),
    [](const ::testing::TestParamInfo<ActionOutcomeCase>& p) { return std::string(p.param.name); });

// The close at 1500 ms comes before the time-out at 3100 ms, so no relink is pending yet that it
// could cancel. The time-out itself must see that the page is closed. The spare peers would accept
// any link that still went out.
TEST_F(SessionTest, ClosingInTheMiddleOfALinkStopsEveryRelink) {
  // A device that takes the connection and never answers.
  for (int i = 0; i < 10; ++i) tcp.Script(FakePeer{});
  page.FormActivate();
  loop.PostAt(1500, [this] { page.FormClose(); });  // the link still waits for its reply
  loop.RunFor(60000);
  EXPECT_EQ(Connections(), 1u);
  EXPECT_FALSE(state().ConnectionOpen);
}

TEST_F(SessionTest, RefusalArrivingAfterTheCloseIsNotSentAgain) {
  FakePeer refusing;
  // The refusal arrives about 1100 ms in, after the close at 500 ms. On an open page a refused
  // request can be sent again at once, and the second scripted reply would let such a retry
  // succeed.
  refusing.reply.push_back({1000, StatusReplyBytes(CMD_LINK, 0x00)});
  tcp.Script(refusing);
  tcp.ScriptReply(LinkReplyBytes());
  page.FormActivate();
  loop.PostAt(500, [this] { page.FormClose(); });
  loop.RunFor(10000);
  EXPECT_EQ(Connections(), 1u);
}

TEST_F(SessionTest, AcknowledgedRebootLinksAgainOnceTheDeviceIsBackAndRefreshesThePage) {
  OpenLinked();
  view.SetText(form1::kStationSsidEdit, "typed before the reboot");
  tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT));
  page.Image11Click();
  const int64_t acked = loop.NowMs();
  const size_t at_ack = Connections();
  // Away for a while: each look finds the connection refused, and no link is sent meanwhile.
  RunUntil(acked + 7000);
  EXPECT_THAT(Panel(form1::kStatusBar2, 0),
              ::testing::StartsWith("Waiting for the device to restart"));
  const size_t looks = Connections() - at_ack;
  EXPECT_GE(looks, 2u);  // one every 2 s from 2 s on
  EXPECT_LE(looks, 3u);
  for (size_t i = at_ack; i < Connections(); ++i) EXPECT_TRUE(Written(i).empty());
  LinkFields updated;
  updated.fw_major = 2;
  updated.fw_minor = 0;
  updated.sta_ssid = "AfterReboot";
  tcp.ScriptSink();  // the look that finds it back
  tcp.ScriptReply(LinkReplyBytes(updated));
  loop.RunFor(3000);
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Device restarted, page refreshed.");
  EXPECT_EQ(Panel(form1::kStatusBar2, 1), "FW: V02.00");
  EXPECT_EQ(view.Text(form1::kStationSsidEdit), "AfterReboot");
  EXPECT_TRUE(state().SettingsShown);
  // Nothing more once it is back.
  const size_t after = Connections();
  loop.RunFor(70000);
  EXPECT_EQ(Connections(), after);
}

TEST_F(SessionTest, AcknowledgementTextStandsBeforeTheTimeLeftReplacesIt) {
  struct Case {
    bool reset;
    std::string acknowledged;
  };
  for (const Case& c : {Case{false, "M4 Reset Execute!"}, Case{true, "Flash Config been kill!"}}) {
    SCOPED_TRACE(c.acknowledged);
    page.FormClose();
    OpenLinked();
    tcp.ScriptReply(StatusReplyBytes(c.reset ? CMD_RESET_DEFAULT : CMD_REBOOT));
    c.reset ? page.Image10Click() : page.Image11Click();
    const int64_t acked = loop.NowMs();
    EXPECT_EQ(Panel(form1::kStatusBar2, 0), c.acknowledged);
    RunUntil(acked + 2900);
    EXPECT_EQ(Panel(form1::kStatusBar2, 0), c.acknowledged);
    RunUntil(acked + 4200);
    EXPECT_THAT(Panel(form1::kStatusBar2, 0),
                ::testing::AnyOf("Waiting for the device to restart... 57 s left",
                                 "Waiting for the device to restart... 56 s left"));
  }
}

TEST_F(SessionTest, DeviceStillUpAfterItsAcknowledgementIsNotTakenForRestarted) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT));
  page.Image11Click();
  const int64_t acked = loop.NowMs();
  const size_t at_ack = Connections();
  // The first look (2 s on) finds the device still taking connections: not restarted yet, and no
  // link asks it for its old record.
  tcp.ScriptSink();
  RunUntil(acked + 3500);
  ASSERT_EQ(Connections(), at_ack + 1);
  EXPECT_TRUE(Written(at_ack).empty());
  EXPECT_NE(Panel(form1::kStatusBar2, 0), "Device restarted, page refreshed.");
  // Then it is away (refused), then back with its new record.
  RunUntil(acked + 5500);
  EXPECT_EQ(Connections(), at_ack + 2);
  LinkFields updated;
  updated.fw_major = 3;
  tcp.ScriptSink();
  tcp.ScriptReply(LinkReplyBytes(updated));
  RunUntil(acked + 9000);
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Device restarted, page refreshed.");
  EXPECT_EQ(Panel(form1::kStatusBar2, 1), "FW: V03.07");
}

TEST_F(SessionTest, DeviceNeverSeenAwayCountsAsRestartedAfterItsRebootTime) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT));
  page.Image11Click();
  const int64_t acked = loop.NowMs();
  // Every look finds it up (it restarted between two looks); links go out only after the reboot
  // time.
  for (int i = 0; i < 3; ++i) tcp.ScriptSink();
  LinkFields updated;
  updated.fw_major = 4;
  tcp.ScriptReply(LinkReplyBytes(updated));
  RunUntil(acked + kRestartRebootMs - 100);
  EXPECT_NE(Panel(form1::kStatusBar2, 0), "Device restarted, page refreshed.");
  RunUntil(acked + kRestartRebootMs + 3000);
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Device restarted, page refreshed.");
  EXPECT_EQ(Panel(form1::kStatusBar2, 1), "FW: V04.07");
}

TEST_F(SessionTest, PageStaysUsableWhileARestartingDeviceIsAway) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_RESET_DEFAULT));
  page.Image10Click();
  const int64_t acked = loop.NowMs();
  // Connections to the device time out while it is away.
  for (int i = 0; i < 200; ++i) {
    FakePeer away;
    away.connect_delay_ms = 60000;
    tcp.Script(away);
  }
  int busy = 0;
  int samples = 0;
  for (int64_t at = acked + 100; at < acked + 59000; at += 50) {
    loop.PostAt(at, [this, &busy, &samples] {
      ++samples;
      if (state().ConnectionOpen) ++busy;
    });
  }
  RunUntil(acked + 61000);
  EXPECT_GT(samples, 1000);
  // Each look holds the client at most its own short bound, a few times a minute.
  EXPECT_LT(busy * 4, samples) << busy << " of " << samples << " samples found the client busy";
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Device did not come back within 60 s.");
}

TEST_F(SessionTest, DeviceThatDoesNotComeBackEndsTheWaitAfter60s) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_RESET_DEFAULT));
  page.Image10Click();
  const int64_t acked = loop.NowMs();
  loop.RunFor(static_cast<int>(acked + 59000 - loop.NowMs()));
  EXPECT_THAT(Panel(form1::kStatusBar2, 0),
              ::testing::StartsWith("Waiting for the device to restart"));
  loop.RunFor(1200);
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Device did not come back within 60 s.");
  const size_t after = Connections();
  loop.RunFor(30000);
  EXPECT_EQ(Connections(), after);
}

TEST_F(SessionTest, ClosingThePageEndsTheWaitForARestartingDevice) {
  OpenLinked();
  tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT));
  page.Image11Click();
  // At 3 s the wait is under way with one try made at 2 s, so the close has a running retry timer
  // to stop.
  loop.RunFor(3000);
  page.FormClose();
  const size_t at_close = Connections();
  loop.RunFor(70000);
  EXPECT_EQ(Connections(), at_close);
}

TEST_F(SessionTest, RefusedRebootStartsNoWait) {
  OpenLinked();
  for (int i = 0; i < 3; ++i) tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT, 0x15));
  page.Image11Click();
  const size_t after = Connections();
  loop.RunFor(70000);
  EXPECT_EQ(Connections(), after);
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Device refused the request 3 times, stopped retrying.");
}

}  // namespace
}  // namespace kvr::testing
