// The setup session on the real Qt loop and TCP client against kvr-sim on loopback: the page opens
// on a simulated device and shows what it reports, the device actions reach it as their exact
// frames, and the device's faults go through the exchange as they would on a network.
// Addresses 127.0.3.10 and up, one per test.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/event_loop_qt.h"
#include "runtime/form1_controls.h"
#include "runtime/network_probe.h"
#include "runtime/tcp_client_qt.h"
#include "setup_page/session_texts.h"
#include "setup_page/setup_page.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/memory_log.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/sim_process.h"

namespace kvr::testing {
namespace {

// Loopback has no neighbours: the presence check finds a device of the family.
class FamilyArp : public ArpResolver {
 public:
  MacBytes Resolve(uint32_t, uint32_t) override { return {0x02, 0x5E, 0x91, 0xC3, 0x60, 0x01}; }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<MacBytes>(d.size(), Resolve(0, 0));
  }
};

// The request bytes of every journal line ("<time> <peer> 5A 35 ... # note"), in order.
std::vector<std::string> JournalFrames(const std::string& journal) {
  // The first two words are dropped and the rest joined by single spaces up to the "#": "t p 5A 35
  // # link" gives "5A 35". A line without request bytes still adds an empty string, so the number
  // of frames equals the number of lines.
  std::vector<std::string> frames;
  std::istringstream lines(journal);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word, time, peer, frame;
    words >> time >> peer;
    while (words >> word && word != "#") frame += (frame.empty() ? "" : " ") + word;
    frames.push_back(frame);
  }
  return frames;
}

constexpr char kLinkHex[] = "5A 35 77 A5 21 00 00";

class SessionOnSim : public ::testing::Test {
 protected:
  // The assertion leaves only this helper, not the calling test; the session and page are then
  // left untouched. It may be called again for a second simulator, with the same page, log and
  // dialogs carrying on.
  void Start(const std::string& address, std::vector<std::string> args = {}) {
    sim_ = std::make_unique<SimProcess>(address, args);
    ASSERT_TRUE(sim_->Started()) << sim_->Output();
    session_.LocalIp = "127.0.0.1";
    session_.SelectedDeviceIp = address;
    page_.FormCreate();
  }
  // Activates the page and runs the loop until `done` or `ms` have passed.
  void Open(int ms, const std::function<bool()>& done) {
    page_.FormActivate();
    loop_.ProcessEventsFor(ms, done);
  }
  void OpenLinked() {
    // Ends as soon as the settings are shown; the five seconds are only the upper bound.
    Open(5000, [this] { return page_.state().SettingsShown; });
    ASSERT_TRUE(page_.state().SettingsShown) << sim_->Output();
  }
  size_t Logged(const std::string& line) const {
    // Compares whole lines, so a test can require that something was logged exactly once or not at
    // all.
    return static_cast<size_t>(std::count(log_.lines.begin(), log_.lines.end(), line));
  }
  std::vector<std::string> Frames() const { return JournalFrames(sim_->Journal()); }
  // Waits (bounded) until the journal holds `n` lines.
  bool WaitForFrames(size_t n, int ms = 3000) {
    // The page's own timers and sockets keep running during this wait, because it is the loop that
    // does the waiting. The count is taken again afterwards, since the loop may have ended on time
    // rather than on the condition.
    loop_.ProcessEventsFor(ms, [&] { return Frames().size() >= n; });
    return Frames().size() >= n;
  }

  // Destruction runs in reverse order: the page goes first, then its client and loop, and the
  // simulator process last.
  std::unique_ptr<SimProcess> sim_;
  EventLoopQt loop_;
  TcpClientQt tcp_{loop_};
  ScriptedDialogs dialogs_;
  FakeFormView view_;
  MemoryLog log_;
  FamilyArp arp_;
  SessionState session_;
  SetupPage page_{session_, {loop_, tcp_, dialogs_, view_, log_, arp_}};
};

TEST_F(SessionOnSim, OpeningShowsTheDeviceAndFillsTheEditors) {
  Start("127.0.3.10",
        {"--model",        "0xB3",      "--mac",       "02:5E:91:C3:6A:10",
         "--firmware",     "10.15",     "--rssi",      "-71",
         "--location",     "Pump room", "--ap-ssid",   "PlantAP",
         "--ap-key",       "apkey1234", "--sta-ssid",  "Office",
         "--sta-key-type", "1",         "--wifi-mode", "2",
         "--modbus-port",  "1502",      "--static-ip", "10.1.2.3,255.255.0.0,10.1.0.1"});
  OpenLinked();
  EXPECT_EQ(view_.Text(form1::kDeviceLabel), "Zento kVR-M440");
  EXPECT_EQ(view_.FontColor(form1::kDeviceLabel), kTeal);
  EXPECT_EQ(view_.PanelText(form1::kStatusBar1, 0), "Dev MAC: 02:5E:91:C3:6A:10");
  EXPECT_EQ(view_.PanelText(form1::kStatusBar1, 1), "IP: 127.0.3.10");
  EXPECT_EQ(view_.Text(form1::kLocationLabel), "Locate: Pump room");
  EXPECT_EQ(view_.PanelText(form1::kStatusBar2, 1), "FW: V0A.0F");
  EXPECT_EQ(view_.Text(form1::kRssiLabel), "RSSI: -71dBm");
  EXPECT_EQ(view_.Text(form1::kApSsidEdit), "PlantAP");
  EXPECT_TRUE(view_.Checked(form1::kApWpaRadio));
  EXPECT_EQ(view_.Text(form1::kStationSsidEdit), "Office");
  EXPECT_TRUE(view_.Checked(form1::kStationWepRadio));
  EXPECT_EQ(view_.Text(form1::kLocationEdit), "Pump room");
  EXPECT_EQ(view_.Text(form1::kModbusPortEdit), "1502");
  EXPECT_TRUE(view_.Checked(form1::kApModeRadio));
  EXPECT_TRUE(view_.Checked(form1::kStaticIpCheck));
  EXPECT_EQ(view_.Text(form1::kStaticIpEdit), "10.1.2.3");
  EXPECT_EQ(view_.Text(form1::kStaticMaskEdit), "255.255.0.0");
  EXPECT_EQ(view_.Text(form1::kStaticGatewayEdit), "10.1.0.1");
  EXPECT_TRUE(page_.state().KnownModel);
  EXPECT_EQ(Logged("Form1 Start"), 1u);
  EXPECT_EQ(Logged("Local IP:127.0.0.1"), 1u);
  EXPECT_EQ(Logged("RX Size:196"), 1u);
  EXPECT_TRUE(dialogs_.shown.empty());
  ASSERT_TRUE(WaitForFrames(1));
  EXPECT_EQ(Frames(), std::vector<std::string>{kLinkHex});
}

TEST_F(SessionOnSim, LocateResetAndRebootReachTheDeviceAsTheirFrames) {
  Start("127.0.3.11", {"--reboot-ms", "300", "--location", "Bay 4"});
  OpenLinked();
  page_.Image3Click();
  EXPECT_EQ(view_.PanelText(form1::kStatusBar2, 0), "Set Locator done!");

  page_.Image10Click();
  EXPECT_EQ(view_.PanelText(form1::kStatusBar2, 0), "Flash Config been kill!");
  ASSERT_FALSE(dialogs_.shown.empty());
  EXPECT_EQ(dialogs_.shown.back().text, "Reset default complete,\n    . Reboot complete.");
  // The reset removed the seeded location and the device rebooted.
  ASSERT_TRUE(sim_->WaitForOutput("rebooted", 5000)) << sim_->Output();
  EXPECT_FALSE(sim_->FlashFile("/local/locate.cfg").has_value());

  page_.Image11Click();
  EXPECT_EQ(view_.PanelText(form1::kStatusBar2, 0), "M4 Reset Execute!");
  EXPECT_EQ(dialogs_.shown.back().text, "Reboot complete.");

  ASSERT_TRUE(WaitForFrames(4));
  EXPECT_EQ(Frames(), (std::vector<std::string>{kLinkHex, "5A 35 77 A5 1D", "5A 35 77 A5 5E 01",
                                                "5A 35 77 A5 2D"}));
  page_.FormClose();
}

TEST_F(SessionOnSim, LateReplyWithinTheWaitIsTaken) {
  Start("127.0.3.12", {"--delay-ms", "1200"});
  const int64_t opened = loop_.NowMs();
  OpenLinked();
  EXPECT_GE(loop_.NowMs() - opened, 1200);
  EXPECT_EQ(Logged("Wait RX Timeout!"), 0u);
  EXPECT_EQ(view_.Text(form1::kDeviceLabel), "Zento kVR-M410");
}

TEST_F(SessionOnSim, SplitReplyIsDecodedWhole) {
  Start("127.0.3.13", {"--split", "--modbus-port", "1502", "--location", "North"});
  Open(3000, [this] { return !log_.lines.empty() && log_.lines.back().rfind("RX Size:", 0) == 0; });
  EXPECT_EQ(Logged("RX Size:196"), 1u);
  EXPECT_EQ(view_.PanelText(form1::kStatusBar1, 0), "Dev MAC: 02:5E:91:C3:60:01");
  EXPECT_EQ(view_.Text(form1::kLocationLabel), "Locate: North");
  // The second piece carries the settings and the signal strength.
  EXPECT_EQ(view_.Text(form1::kModbusPortEdit), "1502");
  EXPECT_NE(view_.Text(form1::kRssiLabel), "");
  EXPECT_TRUE(page_.state().SettingsShown);
}

TEST_F(SessionOnSim, ClosingThePageDuringALinkStopsEveryRelink) {
  Start("127.0.3.20", {"--silent"});
  // The condition is never true, so the loop runs the full second. The reply wait lasts longer
  // than that, as the 1200 ms reply accepted above shows, so the page is closed in the middle of
  // it.
  Open(1000, [] { return false; });  // the first link waits for its reply
  page_.FormClose();
  // Long enough for the wait to end and two more re-links to be due.
  loop_.ProcessEventsFor(8000);
  // Any re-link that survived the closing would have added a second frame.
  EXPECT_EQ(Frames(), (std::vector<std::string>{kLinkHex}));
  EXPECT_FALSE(page_.state().ConnectionOpen);
}

TEST_F(SessionOnSim, RebootThatTheDeviceKeepsRefusingEndsWithARefusal) {
  Start("127.0.3.21");
  OpenLinked();
  // The old process must end first: Start creates the new simulator before the pointer lets go of
  // the old one, and a second simulator cannot take an address in use.
  sim_.reset();
  // Refusals count from the simulator's first request, so the page had to be linked beforehand;
  // otherwise the link would have used them up.
  Start("127.0.3.21", {"--nak", "3"});
  page_.Image11Click();
  ASSERT_FALSE(dialogs_.shown.empty());
  EXPECT_EQ(dialogs_.shown.back().text, session_text::kRebootRefused);
  EXPECT_EQ(dialogs_.shown.back().title, "Error found!");
  // The new simulator's journal does not hold the earlier link. One click gives three frames: the
  // first try and two repeats.
  EXPECT_EQ(Frames(),
            (std::vector<std::string>{"5A 35 77 A5 2D", "5A 35 77 A5 2D", "5A 35 77 A5 2D"}));
  page_.FormClose();
}

TEST_F(SessionOnSim, AcknowledgedRebootRefreshesThePageOnceTheDeviceIsBack) {
  Start("127.0.3.22", {"--reboot-ms", "1500", "--location", "Before"});
  OpenLinked();
  view_.SetText(form1::kLocationEdit, "typed");
  page_.Image11Click();
  EXPECT_EQ(dialogs_.shown.back().text, "Reboot complete.");
  ASSERT_TRUE(sim_->WaitForOutput("rebooted", 5000)) << sim_->Output();
  loop_.ProcessEventsFor(10000, [this] {
    return view_.PanelText(form1::kStatusBar2, 0) == session_text::kRestartBack;
  });
  EXPECT_EQ(view_.PanelText(form1::kStatusBar2, 0), session_text::kRestartBack);
  // The editors were filled again from the device.
  EXPECT_EQ(view_.Text(form1::kLocationEdit), "Before");
  page_.FormClose();
}

TEST_F(SessionOnSim, SilentDeviceTimesOutAndIsLinkedAgain) {
  Start("127.0.3.14", {"--silent"});
  // The second link's own wait runs inside the loop, so the run returns after it too.
  Open(5000, [this] { return Frames().size() >= 2; });
  EXPECT_EQ(Logged("Wait RX Timeout!"), 2u);
  EXPECT_EQ(Frames(), (std::vector<std::string>{kLinkHex, kLinkHex}));
  // A time-out is only logged, while the read failure in the next test opens a dialog.
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_FALSE(page_.state().SettingsShown);
  page_.FormClose();
}

TEST_F(SessionOnSim, DeviceClosingWithoutAnswerIsAReadFailure) {
  Start("127.0.3.15", {"--close-early"});
  Open(3000, [this] { return !dialogs_.shown.empty(); });
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].title, "F01_Socket RD Error");
  EXPECT_EQ(dialogs_.shown[0].text, "Connection Closed Gracefully.");
  // Nothing is scheduled after a read failure.
  loop_.ProcessEventsFor(1000);
  // A connection closed by the device ends the wait at once and does not count as a time-out.
  EXPECT_EQ(Logged("Wait RX Timeout!"), 0u);
  EXPECT_EQ(Frames().size(), 1u);
  EXPECT_FALSE(page_.state().ConnectionOpen);
}

TEST_F(SessionOnSim, WrongMagicIsReportedAndNotAnsweredAgain) {
  Start("127.0.3.16", {"--bad-magic"});
  Open(3000,
       [this] { return view_.PanelText(form1::kStatusBar2, 0) == "InValid Header package!"; });
  EXPECT_EQ(view_.PanelText(form1::kStatusBar2, 0), "InValid Header package!");
  loop_.ProcessEventsFor(500);
  EXPECT_FALSE(page_.state().SettingsShown);
  EXPECT_EQ(page_.state().PendingCommand, CMD_LINK);
  EXPECT_EQ(Frames().size(), 1u);
}

TEST_F(SessionOnSim, OversizeReplyIsCutAndDecoded) {
  Start("127.0.3.17", {"--oversize", "--location", "Big"});
  OpenLinked();
  EXPECT_EQ(Logged("RX Size:700"), 1u);
  EXPECT_EQ(view_.Text(form1::kLocationLabel), "Locate: Big");
}

TEST_F(SessionOnSim, RefusedLinkIsSentAgainUntilAccepted) {
  Start("127.0.3.18", {"--nak", "2"});
  OpenLinked();
  ASSERT_TRUE(WaitForFrames(3));
  EXPECT_EQ(Frames(), (std::vector<std::string>{kLinkHex, kLinkHex, kLinkHex}));
  EXPECT_EQ(view_.Text(form1::kDeviceLabel), "Zento kVR-M410");
}

TEST_F(SessionOnSim, DeviceThatKeepsRefusingIsLeftAfterThreeTries) {
  Start("127.0.3.19", {"--nak", "10"});
  Open(3000,
       [this] { return view_.PanelText(form1::kStatusBar2, 0) == session_text::kRetryStopped; });
  EXPECT_EQ(view_.PanelText(form1::kStatusBar2, 0), session_text::kRetryStopped);
  loop_.ProcessEventsFor(500);
  EXPECT_EQ(Frames().size(), 3u);
  EXPECT_EQ(page_.state().PendingCommand, 0);
}

}  // namespace
}  // namespace kvr::testing
