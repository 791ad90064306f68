// The scanner against simulated devices on loopback: real TCP on Qt's loop, with the neighbour
// table and ICMP faked because loopback has neither MAC addresses nor ARP.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "discovery/scanner.h"
#include "protocol/text.h"
#include "runtime/event_loop_qt.h"
#include "runtime/form3_controls.h"
#include "runtime/tcp_client_qt.h"
#include "tests/discovery/fake_network.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/memory_log.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/sim_process.h"

namespace kvr {
namespace {

using testing::FakeArp;
using testing::FakeFormView;
using testing::FakeIcmp;
using testing::FakeUrlOpener;
using testing::MemoryLog;
using testing::ScriptedDialogs;
using testing::SimProcess;

// Upper bound for one scan. RunScan stops waiting as soon as the scan ends, so this time is spent
// only when a scan hangs.
constexpr int kScanBoundMs = 30000;

// Padded to 20 characters of the device's 8-bit text.
std::string Pad20(const std::string& utf8) {
  // The padding counts bytes of the 8-bit text, not of UTF-8: "Boiler Café" is 11 bytes here but
  // 12 in UTF-8, so 9 spaces are added. Longer text is left whole, never cut. The text must be
  // convertible, since the result is dereferenced unchecked.
  std::string bytes = *Utf8ToCp1252(utf8).bytes;
  if (bytes.size() < 20) bytes.resize(20, ' ');
  return Cp1252ToUtf8(bytes);
}

class ScannerSimTest : public ::testing::Test {
 protected:
  ScannerSimTest() {
    // The session is filled in by hand because no adapter is chosen here. The prefix keeps its
    // final dot so that a host number can be appended directly.
    session.LocalIp = "127.0.5.250";
    session.SubnetPrefix = "127.0.5.";
    session.BroadcastIp = "127.0.5.255";
    session.LocalIpValid = true;
    scanner = std::make_unique<Scanner>(
        session, ScannerPorts{loop, tcp, dialogs, view, log, arp, icmp, url,
                              [this](const std::string& a) { setup_pages.push_back(a); }});
    scanner->FormCreate();
  }

  // A family MAC in the neighbour table for `host`, as a device on a real LAN would have.
  std::string Family(int host) {
    const MacBytes mac{0x02, 0x5E, 0x91, 0xC3, 0x6A, static_cast<uint8_t>(host)};
    arp.table[*ParseIpv4("127.0.5." + std::to_string(host))] = mac;
    return MacText(mac);
  }
  std::unique_ptr<SimProcess> StartSim(int host, std::vector<std::string> args) {
    args.push_back("--mac");
    args.push_back(Family(host));
    auto sim = std::make_unique<SimProcess>("127.0.5." + std::to_string(host), args);
    EXPECT_TRUE(sim->Started()) << sim->Output();
    return sim;
  }
  void RunScan(const std::string& first, const std::string& last) {
    view.SetText(form3::kFirstHostEdit, first);
    view.SetText(form3::kLastHostEdit, last);
    scanner->SpeedButton25Click();
    loop.ProcessEventsFor(kScanBoundMs, [this] { return !scanner->ScanRunning(); });
  }
  bool Logged(const std::string& line) const {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
  }
  std::string Cell(int col, int row) const { return view.Cell(form3::kDeviceGrid, col, row); }

  EventLoopQt loop;
  TcpClientQt tcp{loop};
  ScriptedDialogs dialogs;
  FakeFormView view;
  MemoryLog log;
  FakeArp arp;
  FakeIcmp icmp;
  FakeUrlOpener url;
  SessionState session;
  std::vector<std::string> setup_pages;
  // Declared last and so destroyed first, while the ports and the session handed to it still
  // exist.
  std::unique_ptr<Scanner> scanner;
};

TEST_F(ScannerSimTest, ScanListsDevicesAndStepsPastSilentAndRefusingHosts) {
  auto pump = StartSim(2, {"--model", "0xB0", "--location", "Pump room"});
  auto quiet = StartSim(4, {"--silent"});
  Family(5);  // of the family by its MAC, but nothing listens there
  auto boiler = StartSim(6, {"--model", "0xB7", "--location", "Boiler Café"});
  auto node = StartSim(8, {"--model", "0xD0", "--location", "A location of 31 characters ..."});

  RunScan("1", "9");
  ASSERT_FALSE(scanner->ScanRunning()) << "scan did not complete";

  EXPECT_EQ(Cell(0, 1), "127.0.5.2");
  EXPECT_EQ(Cell(1, 1), "kVR-M410[4DI/3DO]");
  EXPECT_EQ(Cell(2, 1), Pad20("Pump room"));
  EXPECT_EQ(Cell(0, 2), "127.0.5.6");
  EXPECT_EQ(Cell(1, 2), "kVR-M470[8Thermo]");
  EXPECT_EQ(Cell(2, 2), Pad20("Boiler Café"));
  EXPECT_EQ(Cell(0, 3), "127.0.5.8");
  EXPECT_EQ(Cell(1, 3), "HXN-720");
  EXPECT_EQ(Cell(2, 3), "A location of 31 characters ...");
  for (int row = 1; row <= 3; ++row) EXPECT_EQ(Cell(3, row), "Setup");
  EXPECT_EQ(Cell(0, 4), "");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 3");
  EXPECT_EQ(view.PanelText(form3::kStatusBar2, 0), "Scan Complete");

  EXPECT_TRUE(Logged("Wait RX Timeout!"));
  EXPECT_TRUE(Logged("Probe of 127.0.5.4 got no reply, next host"));
  EXPECT_TRUE(Logged("Probe of 127.0.5.5 got no reply, next host"));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Connect Error");
  EXPECT_FALSE(dialogs.shown[0].text.empty());

  // Each device received the scanner's 5-byte link probe.
  EXPECT_TRUE(pump->WaitForJournal("5A 35 77 A5 21")) << pump->Journal();
  EXPECT_TRUE(quiet->WaitForJournal("5A 35 77 A5 21")) << quiet->Journal();
}

TEST_F(ScannerSimTest, LocateAndTargetLinkOnAListedDevice) {
  auto sim = StartSim(3, {"--model", "0xB3", "--location", "Lab"});
  RunScan("2", "3");
  ASSERT_EQ(Cell(0, 1), "127.0.5.3");

  view.current_row = 1;
  view.current_col = 2;
  scanner->StringGrid1DblClick();
  EXPECT_EQ(view.PanelText(form3::kStatusBar1, 0), "Set Locator done!");
  EXPECT_TRUE(sim->WaitForJournal("5A 35 77 A5 1D")) << sim->Journal();

  scanner->SpeedButton15Click();
  EXPECT_TRUE(Logged("Repeat in list!!"));
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(ScannerSimTest, RefusingDeviceOutsideAScanIsAskedAgainUntilItAccepts) {
  auto sim = StartSim(7, {"--nak", "2"});
  arp.table.clear();  // the scan leaves ProbeIp at .7 without probing it
  RunScan("6", "7");

  scanner->SpeedButton15Click();
  EXPECT_EQ(Cell(0, 1), "127.0.5.7");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
  EXPECT_TRUE(dialogs.shown.empty());
}

}  // namespace
}  // namespace kvr
