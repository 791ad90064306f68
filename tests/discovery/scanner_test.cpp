/*
 * Drives a Scanner through its click, timer and list entry points and checks the grid, the log,
 * the message boxes and the network calls that the fakes recorded. The fixture joins the scanner
 * to those fakes; a test fills the neighbour table, queues TCP peers in the order the scanner will
 * connect, and runs the loop. A scan pings the whole range, resolves its neighbours in one batch,
 * then walks host by host and probes those whose MAC passes the vendor check. Time is virtual, so
 * gaps between log lines can be asserted to the millisecond.
 */
#include "discovery/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "protocol/text.h"
#include "protocol/validators.h"
#include "runtime/form3_controls.h"
#include "tests/discovery/fake_network.h"
#include "tests/discovery/link_reply_bytes.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/fake_shared_locks.h"
#include "tests/support/fake_tcp_client.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/virtual_event_loop.h"

namespace kvr {
namespace {

using testing::FakeArp;
using testing::FakeFormView;
using testing::FakeIcmp;
using testing::FakePeer;
using testing::FakeTcpClient;
using testing::FakeUrlOpener;
using testing::FamilyMac;
using testing::LinkReplyBytes;
using testing::LinkReplyFields;
using testing::ScriptedDialogs;
using testing::VirtualEventLoop;

// Keeps the order of status texts, which the plain fake overwrites.
class RecordingView : public FakeFormView {
 public:
  // The text is recorded and then passed on, so SimpleText still returns the latest one. The bar's
  // name is not kept: texts of different bars would share this one history.
  void SetSimpleText(std::string_view bar, std::string_view text) override {
    simple_history.emplace_back(text);
    FakeFormView::SetSimpleText(bar, text);
  }
  void SetPanelText(std::string_view bar, int panel, std::string_view text) override {
    // An entry joins bar, panel and text, as in "StatusBar2#1 2 / 3", so one list shows the order
    // across panels.
    panel_history.push_back(std::string(bar) + "#" + std::to_string(panel) + " " +
                            std::string(text));
    FakeFormView::SetPanelText(bar, panel, text);
  }
  std::vector<std::string> simple_history;
  std::vector<std::string> panel_history;
};

// The debug log with the virtual time of each line.
class TimedLog : public DebugLog {
 public:
  explicit TimedLog(VirtualEventLoop& loop) : loop_(loop) {}
  void Append(std::string_view line) override {
    // lines and times grow together, one entry each per call; TimeOf relies on equal indexes.
    lines.emplace_back(line);
    times.push_back(loop_.NowMs());
  }
  bool Has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Time of the first line equal to `line`; -1 when absent.
  int64_t TimeOf(const std::string& line) const {
    // A line logged more than once gives the time of its first occurrence. Tests that measure from
    // "Send Link_F3" or "sRx Len => 196" therefore measure from the first probed host.
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : times[static_cast<size_t>(it - lines.begin())];
  }
  std::vector<std::string> lines;
  std::vector<int64_t> times;

 private:
  VirtualEventLoop& loop_;
};

// Used for the padding of the location column, which fills up to 20 characters: "Room 5" is
// followed by 14 spaces.
std::string Spaces(size_t n) {
  return std::string(n, ' ');
}

// Member order matters here: loop comes before tcp and log, which are built with it, and scanner
// comes last, so it is destroyed before the fakes and the session it works on. GoogleTest builds a
// new fixture for each test, so no list, log or script carries over.
class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest() {
    // The local host is .20, which lies inside several of the ranges below. Tests change the
    // session after this point and the scanner sees the change, so it needs no rebuilding for
    // that.
    session.LocalIp = "192.168.1.20";
    session.SubnetPrefix = "192.168.1.";
    session.BroadcastIp = "192.168.1.255";
    session.LocalIpValid = true;
    scanner = std::make_unique<Scanner>(
        session, ScannerPorts{loop, tcp, dialogs, view, log, arp, icmp, url,
                              [this](const std::string& a) { setup_pages.push_back(a); }});
    // Writes the grid's headers, which the tests expect to find before any scan.
    scanner->FormCreate();
    SetRange("1", "16");
  }

  void SetRange(const std::string& first, const std::string& last) {
    view.SetText(form3::kFirstHostEdit, first);
    view.SetText(form3::kLastHostEdit, last);
  }
  // The parse result is dereferenced unchecked, so host must be a valid octet, 0 to 255.
  static uint32_t Ip(int host) { return *ParseIpv4("192.168.1." + std::to_string(host)); }
  static std::array<uint8_t, 4> Octets(int host) {
    return {192, 168, 1, static_cast<uint8_t>(host)};
  }

  // A reply from a device of the family at `host`.
  static LinkReplyFields Reply(int host, uint8_t sixth = 0) {
    LinkReplyFields f;
    f.address = Octets(host);
    // A sixth byte of 0 means "take it from the host": Reply(7) ends in 6A:07, Reply(7, 0x02) in
    // 6A:02. Two replies can thus share an address and still differ in MAC.
    f.mac = FamilyMac(0x6A, sixth ? sixth : static_cast<uint8_t>(host));
    f.location = "Room " + std::to_string(host);
    return f;
  }
  // A device at `host` that passes the vendor check and answers its link probe.
  void AddDevice(int host, int delay_ms = 5) {
    // The neighbour entry and the reply carry the same MAC, and the entry is what gets the host
    // probed. The queued reply is not tied to an address, so calls must come in the order in which
    // the hosts will be walked.
    arp.table[Ip(host)] = FamilyMac(0x6A, static_cast<uint8_t>(host));
    tcp.ScriptReply(LinkReplyBytes(Reply(host)), delay_ms);
  }
  // A host of the family whose probe goes to `peer`.
  void AddHost(int host, FakePeer peer) {
    arp.table[Ip(host)] = FamilyMac(0x6A, static_cast<uint8_t>(host));
    tcp.Script(std::move(peer));
  }

  void RunScan() {
    scanner->SpeedButton25Click();
    // The wait ends as soon as the scan does. Ten virtual minutes are only the limit, so a walk
    // that gets stuck fails the assertion below instead of running on.
    loop.ProcessEventsFor(10 * 60 * 1000, [this] { return !scanner->ScanRunning(); });
    ASSERT_FALSE(scanner->ScanRunning());
  }
  // Leaves ProbeIp at `host` with a scan that finds nothing, as the user would before
  // "Target Link".
  void ParkProbeAt(int host) {
    // A range of one host is refused, so the host before it is included; host must therefore be at
    // least 2. Neither host may have a neighbour entry of the family, or it would be probed and
    // use up a queued peer. The scan also empties the list and adds its own log lines.
    SetRange(std::to_string(host - 1), std::to_string(host));
    RunScan();
    ASSERT_EQ(scanner->ProbeIp(), "192.168.1." + std::to_string(host));
  }
  void TargetLink() {
    scanner->SpeedButton15Click();
    // Fifty virtual milliseconds are enough for the queued reply, and for the re-sends after a
    // refusal, to be handled before the caller looks at the result.
    loop.RunFor(50);
  }

  std::string Cell(int col, int row) const { return view.Cell(form3::kDeviceGrid, col, row); }

  VirtualEventLoop loop;
  FakeTcpClient tcp{loop};
  ScriptedDialogs dialogs;
  RecordingView view;
  TimedLog log{loop};
  // arp and icmp get no loop, so their phases take no virtual time. The gaps the tests measure
  // come from the walk's steps and the TCP exchanges alone.
  FakeArp arp;
  FakeIcmp icmp;
  FakeUrlOpener url;
  SessionState session;
  std::vector<std::string> setup_pages;
  std::unique_ptr<Scanner> scanner;
};

// ---- scan start

struct RangeCase {
  std::string first, last;
};

class RangeRefused : public ScannerTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeRefused, ShowsRangeErrorAfterClearingTheList) {
  // A row left over from before shows that the click empties the grid even though the range is
  // then refused.
  view.SetCell(form3::kDeviceGrid, 0, 1, "192.168.1.9");
  SetRange(GetParam().first, GetParam().last);
  scanner->SpeedButton25Click();

  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text, "IP range Error!!");
  EXPECT_EQ(dialogs.shown[0].title, "Scan kVR");
  EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kOk);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kError);
  EXPECT_EQ(log.lines, std::vector<std::string>{"IP range Error!!"});
  EXPECT_EQ(Cell(0, 1), "");
  // Clearing spares the header row.
  EXPECT_EQ(Cell(0, 0), "IP Address");
  EXPECT_TRUE(icmp.sweeps.empty());
  EXPECT_FALSE(scanner->ScanRunning());
}

// In turn: a single host, a first host below 1, ends in the wrong order, a last host above 254,
// and a negative number at either end. The first case makes two hosts the smallest range.
INSTANTIATE_TEST_SUITE_P(Ranges, RangeRefused,
                         ::testing::Values(RangeCase{"1", "1"}, RangeCase{"0", "16"},
                                           RangeCase{"9", "3"}, RangeCase{"1", "255"},
                                           RangeCase{"-4", "16"}, RangeCase{"1", "-1"}));

TEST_F(ScannerTest, WholeSubnetIsAccepted) {
  // Puts the local address at the very end of the range, so the last host is the one that gets
  // skipped. The last "Scan IP" line must name .253 and the scan must still complete.
  session.LocalIp = "192.168.1.254";
  SetRange("1", "254");
  RunScan();
  EXPECT_TRUE(dialogs.shown.empty());
  ASSERT_EQ(icmp.sweeps.size(), 1u);
  EXPECT_EQ(icmp.sweeps[0].addresses.size(), 254u);
  EXPECT_TRUE(log.Has("Scan IP:192.168.1.253"));
  EXPECT_FALSE(log.Has("Scan IP:192.168.1.254"));
  EXPECT_EQ(log.lines.back(), "Scan Complete!!");
}

TEST_F(ScannerTest, TextThatIsNoIntegerEndsTheClickWithTheConversionError) {
  // Each edit is wrong once. "1 6" shows that a blank inside the number is not skipped, and the
  // message quotes the text that failed.
  for (const auto& [first, last, bad] :
       std::vector<std::array<std::string, 3>>{{"abc", "16", "abc"}, {"1", "1 6", "1 6"}}) {
    dialogs.shown.clear();
    view.SetCell(form3::kDeviceGrid, 2, 3, "left over");
    SetRange(first, last);
    scanner->SpeedButton25Click();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, NotAnIntegerMessage(bad));
    // The cell planted above is gone, so the grid is emptied before the edits are converted.
    EXPECT_EQ(Cell(2, 3), "");
  }
  EXPECT_TRUE(icmp.sweeps.empty());
  EXPECT_FALSE(scanner->ScanRunning());
}

TEST_F(ScannerTest, NoLocalAddressRefusesScanAndTargetLink) {
  session.LocalIpValid = false;
  scanner->SpeedButton25Click();
  scanner->SpeedButton15Click();

  ASSERT_EQ(dialogs.shown.size(), 2u);
  // Both clicks make the same check and show the same text; only the box title tells which of them
  // was refused.
  EXPECT_EQ(dialogs.shown[0].text, "IP Setting Error!!");
  EXPECT_EQ(dialogs.shown[0].title, "Scan kVR");
  EXPECT_EQ(dialogs.shown[1].text, "IP Setting Error!!");
  EXPECT_EQ(dialogs.shown[1].title, "Device Link");
  for (const auto& box : dialogs.shown) EXPECT_EQ(box.icon, Icon::kError);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"IP Setting Error!!", "IP Setting Error!!"}));
  EXPECT_TRUE(icmp.sweeps.empty());
  EXPECT_EQ(tcp.connect_attempts, 0);
}

// A click that ends before the scan starts has already emptied the grid; the list behind it
// must be empty too, so that what the window shows, what it exports and where the next link
// lands agree.
struct RefusedScanCase {
  const char* name;
  std::string first, last;
  bool local_ip_valid;
};

class RefusedScanEmptiesTheList : public ScannerTest,
                                  public ::testing::WithParamInterface<RefusedScanCase> {};

TEST_P(RefusedScanEmptiesTheList, CountLinkDataAndNextLinkAgreeWithTheClearedGrid) {
  tcp.ScriptReply(LinkReplyBytes(Reply(9)));
  tcp.ScriptReply(LinkReplyBytes(Reply(3)));
  scanner->LinkToAddress("192.168.1.9");
  loop.RunFor(50);
  // Linked last on purpose: the probe address stays at .3, and the later "Target Link" goes there
  // even after the refused scan.
  scanner->LinkToAddress("192.168.1.3");
  loop.RunFor(50);
  ASSERT_EQ(scanner->DeviceCount(), 2u);

  SetRange(GetParam().first, GetParam().last);
  session.LocalIpValid = GetParam().local_ip_valid;
  scanner->SpeedButton25Click();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  ASSERT_FALSE(scanner->ScanRunning());
  for (int row = 1; row <= 3; ++row) EXPECT_EQ(Cell(0, row), "") << row;

  EXPECT_EQ(scanner->DeviceCount(), 0u);
  EXPECT_TRUE(scanner->Devices().empty());
  EXPECT_EQ(DeviceListCsv(scanner->Devices()), DeviceListCsv({}));

  // The device linked again is new to the emptied list and takes its first row.
  session.LocalIpValid = true;
  tcp.ScriptReply(LinkReplyBytes(Reply(3)));
  TargetLink();
  // .3 stood in the second row with this same MAC. Had the old entry survived, the reply would
  // have been logged as a repeat and row 1 would not name .3.
  EXPECT_FALSE(log.Has("Repeat in list!!"));
  EXPECT_EQ(Cell(0, 1), "192.168.1.3");
  EXPECT_EQ(Cell(3, 1), "Setup");
  for (int col = 0; col < 4; ++col) EXPECT_EQ(Cell(col, 2), "") << col;
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
  const auto devices = scanner->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].address, "192.168.1.3");
  EXPECT_EQ(devices[0].mac, MacText(Reply(3).mac));
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedScanEmptiesTheList,
                         ::testing::Values(RefusedScanCase{"RangeError", "1", "1", true},
                                           RefusedScanCase{"FirstNotAnInteger", "abc", "16", true},
                                           RefusedScanCase{"LastNotAnInteger", "1", "1 6", true},
                                           RefusedScanCase{"NoLocalAddress", "1", "16", false}),
                         [](const ::testing::TestParamInfo<RefusedScanCase>& c) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters, digits and underscores.
                           return c.param.name;
                         });

TEST_F(ScannerTest, ScanWithAProbeWithoutReplyListsOnlyWhatItFound) {
  // These two are listed before the scan and lie partly inside its range: .3 is in 1..6 but has no
  // neighbour entry. Neither may remain once the scan has rebuilt the list.
  tcp.ScriptReply(LinkReplyBytes(Reply(9)));
  tcp.ScriptReply(LinkReplyBytes(Reply(3)));
  scanner->LinkToAddress("192.168.1.9");
  loop.RunFor(50);
  scanner->LinkToAddress("192.168.1.3");
  loop.RunFor(50);
  AddHost(2, FakePeer{});  // accepts the connection, never answers
  AddDevice(4);
  SetRange("1", "6");
  RunScan();

  EXPECT_EQ(scanner->DeviceCount(), 1u);
  const auto devices = scanner->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].address, "192.168.1.4");
  EXPECT_EQ(devices[0].mac, MacText(Reply(4).mac));
  EXPECT_EQ(Cell(0, 1), "192.168.1.4");
  for (int col = 0; col < 4; ++col) EXPECT_EQ(Cell(col, 2), "") << col;
}

// ---- ping phase

TEST_F(ScannerTest, PingsTheWholeRangeAtOnceThenResolvesItBeforeTheWalk) {
  SetRange("1", "30");
  RunScan();

  ASSERT_EQ(icmp.sweeps.size(), 1u);
  const auto& sweep = icmp.sweeps[0];
  std::vector<uint32_t> range;
  for (int h = 1; h <= 30; ++h) range.push_back(Ip(h));
  EXPECT_EQ(sweep.addresses, range);  // the local address is pinged too
  // Two echoes per host, 100 ms apart, with 500 ms to answer. On a fake with a loop, a sweep with
  // silent hosts would take 100 + 500 = 600 ms.
  EXPECT_EQ(sweep.packet_size, 32);
  EXPECT_EQ(sweep.count, 2);
  EXPECT_EQ(sweep.gap_ms, 100);
  EXPECT_EQ(sweep.timeout_ms, 500);

  ASSERT_EQ(arp.batches.size(), 1u);
  // The neighbour batch leaves the local address out: 30 hosts are pinged and 29 resolved, and the
  // walk then makes the same 29 single requests.
  range.erase(std::find(range.begin(), range.end(), Ip(20)));
  EXPECT_EQ(arp.batches[0].destinations, range);
  EXPECT_EQ(arp.batches[0].timeout_ms, 3000);
  // The walk asks for each host after the batch, one by one, from any interface.
  EXPECT_EQ(arp.resolve_calls.size(), 29u);

  // "Ping <address>..." for every host in order, then the walk's texts.
  ASSERT_GE(view.simple_history.size(), 30u);
  for (int h = 1; h <= 30; ++h) {
    EXPECT_EQ(view.simple_history[static_cast<size_t>(h - 1)],
              "Ping 192.168.1." + std::to_string(h) + "...");
  }
  // Entries 0 to 29 are the ping texts, so index 30 holds the first text of the walk.
  EXPECT_EQ(view.simple_history[30], "Scan IP:192.168.1.1");
}

TEST_F(ScannerTest, PacketSizeFollowsTheHostSystem) {
  // 61 and 100 both get 32 bytes, so the large packet belongs to the code 62 itself and not to
  // every code from 62 up.
  for (const auto& [os, size] :
       std::vector<std::pair<uint8_t, int>>{{62, 1024}, {61, 32}, {100, 32}}) {
    session.OsVersionCode = os;
    icmp.sweeps.clear();
    SetRange("1", "3");
    RunScan();
    ASSERT_EQ(icmp.sweeps.size(), 1u);
    EXPECT_EQ(icmp.sweeps[0].packet_size, size) << "OsVersionCode " << int{os};
  }
}

// ---- the walk

TEST_F(ScannerTest, RangeWithoutDevicesSkipsTheLocalAddressAsLastHost) {
  // .18 answers with a foreign MAC, .19 is unknown and resolves to kMacNotFound, and .20 is the
  // local address. The three ways to pass a host without a probe thus appear in one walk.
  arp.table[Ip(18)] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  SetRange("18", "20");
  RunScan();

  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Start scan_index:18",
                           "Scan IP:192.168.1.18",
                           "00:11:22:33:44:55",
                           "192.168.1.18: Err Header00..02",
                           "MAC of 192.168.1.18 not kVR!",
                           "Scan IP:192.168.1.19",
                           "FF:FF:FF:FF:FF:FF",
                           "192.168.1.19: Device not found!!",
                           "MAC of 192.168.1.19 not kVR!",
                           "Scan Complete!!",
                       }));
  // The second panel counts the hosts walked; the local address counts as walked.
  EXPECT_EQ(view.panel_history, (std::vector<std::string>{
                                    "StatusBar2#0 Ping before Scan...", "StatusBar2#0 Scanning...",
                                    "StatusBar2#1 1 / 3", "StatusBar2#1 2 / 3",
                                    "StatusBar2#1 3 / 3", "StatusBar2#0 Scan Complete"}));
  EXPECT_EQ(view.SimpleText(form3::kStatusBar1), "");
  EXPECT_EQ(tcp.connect_attempts, 0);
}

// The log says how the range's neighbours were asked, once, as the walk starts; a resolver that
// does not say adds no line.
TEST_F(ScannerTest, TheLogNamesHowTheNeighboursWereAsked) {
  arp.method = "raw ARP on eth0 through kvr-arp-sweep";
  SetRange("18", "19");
  RunScan();
  ASSERT_GE(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "Start scan_index:18");
  EXPECT_EQ(log.lines[1], "Neighbours by raw ARP on eth0 through kvr-arp-sweep");
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const std::string& l) { return l.starts_with("Neighbours by "); }),
            1);
}

TEST_F(ScannerTest, LocalAddressInsideTheRangeIsNeitherCheckedNorProbed) {
  // Gives the local address a MAC that would pass the vendor check. If the walk did ask for it, a
  // probe would follow and the counts below would show it.
  arp.table[Ip(20)] = FamilyMac(0x6A, 20);
  SetRange("19", "21");
  RunScan();
  EXPECT_TRUE(log.Has("Scan IP:192.168.1.19"));
  EXPECT_FALSE(log.Has("Scan IP:192.168.1.20"));
  EXPECT_TRUE(log.Has("Scan IP:192.168.1.21"));
  EXPECT_EQ(std::count(arp.resolve_calls.begin(), arp.resolve_calls.end(),
                       std::pair<uint32_t, uint32_t>{Ip(20), 0}),
            0);
  EXPECT_EQ(tcp.connect_attempts, 0);
}

TEST_F(ScannerTest, LogOrderOfOneProbedHost) {
  AddDevice(5);
  SetRange("4", "5");
  RunScan();

  const auto first = std::find(log.lines.begin(), log.lines.end(), "Scan IP:192.168.1.5");
  ASSERT_NE(first, log.lines.end());
  // The whole exchange of one host, from the MAC lines to the listed device. "Send Link_F3" comes
  // after the lines of the reply, so it marks the end of a probe; the timing tests use it that
  // way.
  EXPECT_EQ(std::vector<std::string>(first, log.lines.end()), (std::vector<std::string>{
                                                                  "Scan IP:192.168.1.5",
                                                                  "02:5E:91:C3:6A:05",
                                                                  "192.168.1.5: ARP Done",
                                                                  "MAC check Pass",
                                                                  "RX Size:196",
                                                                  "sRx Len => 196",
                                                                  "Get Device Linked!!",
                                                                  "Zento kVR-M410 I/O Controller",
                                                                  "192.168.1.5",
                                                                  "Send Link_F3",
                                                                  "Scan Complete!!",
                                                              }));
  ASSERT_EQ(tcp.connections.size(), 1u);
  EXPECT_EQ(tcp.connections[0].host, "192.168.1.5");
  EXPECT_EQ(tcp.connections[0].port, 13577);
  // The request is the four magic bytes and the link command, with nothing after them.
  EXPECT_EQ(tcp.connections[0].written, (std::vector<uint8_t>{0x5A, 0x35, 0x77, 0xA5, 0x21}));
  EXPECT_EQ(Cell(0, 1), "192.168.1.5");
  EXPECT_EQ(Cell(1, 1), "kVR-M410[4DI/3DO]");
  EXPECT_EQ(Cell(2, 1), "Room 5" + Spaces(14));
  EXPECT_EQ(Cell(3, 1), "Setup");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
}

TEST_F(ScannerTest, TwoDevicesAreTwoStepTicksApartAndHostsBetweenAreNotWaitedFor) {
  AddDevice(2);
  AddDevice(6);
  SetRange("1", "8");
  RunScan();

  const int64_t first_done = log.TimeOf("Send Link_F3");
  const int64_t next_host = log.TimeOf("Scan IP:192.168.1.3");
  ASSERT_GE(first_done, 0);
  // The walk goes on at the second 500 ms tick after the exchange. If the exchange ends 120 ms
  // into a tick, the ticks follow 380 and 880 ms later and the walk moves at 880, so the gap is
  // above 500 and at most 1000.
  EXPECT_GT(next_host - first_done, 500);
  EXPECT_LE(next_host - first_done, 1000);
  // Hosts that are not probed cost no tick: .3 to .6 are all walked at the same virtual instant.
  EXPECT_EQ(log.TimeOf("Scan IP:192.168.1.5"), next_host);
  EXPECT_EQ(log.TimeOf("Scan IP:192.168.1.6"), next_host);

  EXPECT_EQ(Cell(0, 1), "192.168.1.2");
  EXPECT_EQ(Cell(0, 2), "192.168.1.6");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 2");
  EXPECT_EQ(scanner->DeviceCount(), 2u);
}

TEST_F(ScannerTest, LinkRefusedDuringScanListsNothingAndStepsTwoTicksLater) {
  auto refused = Reply(3);
  refused.status = 0x15;
  // The refusing host still has a family MAC, so it passes the vendor check and is really
  // connected to. Only the status in its reply differs from an accepted link.
  arp.table[Ip(3)] = refused.mac;
  tcp.ScriptReply(LinkReplyBytes(refused));
  AddDevice(5);
  SetRange("2", "6");
  RunScan();

  EXPECT_EQ(tcp.connect_attempts, 2);  // refused at .3 is not asked again during a scan
  // The first "sRx Len => 196" is the refused reply from .3, so this measures from the refusal to
  // the next host.
  const int64_t gap = log.TimeOf("Scan IP:192.168.1.4") - log.TimeOf("sRx Len => 196");
  EXPECT_GT(gap, 500);
  EXPECT_LE(gap, 1000);
  EXPECT_EQ(Cell(0, 1), "192.168.1.5");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
}

TEST_F(ScannerTest, ReplyNamingAnotherAddressIsNotCountedAndItsRowIsReused) {
  // The host at .3 answers with the address .99. It has a family MAC and is probed, but the
  // mismatch keeps it out of the count, and row 1 goes to .5.
  auto other = Reply(99);
  arp.table[Ip(3)] = other.mac;
  tcp.ScriptReply(LinkReplyBytes(other));
  AddDevice(5);
  SetRange("2", "6");
  RunScan();

  EXPECT_EQ(Cell(0, 1), "192.168.1.5");
  EXPECT_EQ(Cell(1, 1), "kVR-M410[4DI/3DO]");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
  EXPECT_EQ(tcp.connect_attempts, 2);
}

struct StuckCase {
  std::string name;
  FakePeer peer;
  std::string log_line;   // what the failed exchange logs itself, if anything
  std::string box_title;  // the box it shows, if any
  bool send_logged;       // "Send Link_F3" after the failed probe
};

class ProbeWithoutReply : public ScannerTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(ProbeWithoutReply, WalkGoesOnToTheNextHost) {
  const StuckCase& c = GetParam();
  AddHost(3, c.peer);
  AddDevice(5);
  SetRange("2", "6");
  RunScan();

  const std::string mend = "Probe of 192.168.1.3 got no reply, next host";
  ASSERT_TRUE(log.Has(mend));
  if (!c.log_line.empty()) {
    EXPECT_TRUE(log.Has(c.log_line));
    // The + 1 turns "before" into "not later than": both lines may carry the same millisecond.
    EXPECT_LT(log.TimeOf(c.log_line), log.TimeOf(mend) + 1);
  }
  if (c.box_title.empty()) {
    EXPECT_TRUE(dialogs.shown.empty());
  } else {
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, c.box_title);
  }
  // The good device at .5 logs this line once in every case, so a failed probe that logs it too
  // brings the count to 2.
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Send Link_F3"), c.send_logged ? 2 : 1);
  // A failed probe is followed by the same two ticks as a good one, counted from the line that
  // gives it up.
  const int64_t gap = log.TimeOf("Scan IP:192.168.1.4") - log.TimeOf(mend);
  EXPECT_GT(gap, 500);
  EXPECT_LE(gap, 1000);
  EXPECT_EQ(Cell(0, 1), "192.168.1.5");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
  EXPECT_EQ(view.PanelText(form3::kStatusBar2, 0), "Scan Complete");
}

FakePeer Refusing() {
  FakePeer p;
  p.refuse = true;
  return p;
}
FakePeer Silent() {
  return FakePeer{};
}
FakePeer Answering(std::vector<uint8_t> bytes) {
  FakePeer p;
  p.reply.push_back({5, std::move(bytes)});
  return p;
}
FakePeer FailingWrite() {
  FakePeer p;
  p.write_fails = true;
  return p;
}

// A refused connection and a failed write show a box; silence and unusable replies only log.
// BadMagic differs from a valid link reply in its fourth byte, A6 for A5, while OtherCommand has
// the right magic but carries 0x2D where 0x21 was asked. Only the failed write ends before "Send
// Link_F3" is logged.
INSTANTIATE_TEST_SUITE_P(
    Failures, ProbeWithoutReply,
    ::testing::Values(StuckCase{"Refused", Refusing(), "", "Connect Error", true},
                      StuckCase{"Silent", Silent(), "Wait RX Timeout!", "", true},
                      StuckCase{"BadMagic", Answering({0x5A, 0x35, 0x77, 0xA6, 0x21, 6, 0xB0}),
                                "InValid Header package!", "", true},
                      StuckCase{"OtherCommand", Answering({0x5A, 0x35, 0x77, 0xA5, 0x2D, 6}),
                                "sRx Len => 6", "", true},
                      StuckCase{"WriteFails", FailingWrite(), "", "Error", false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ScannerTest, ConnectErrorBoxCarriesTheFailureTextAndHoldsTheClient) {
  AddHost(3, Refusing());
  SetRange("2", "4");
  // A "Target Link" clicked while the box is open is dropped: the client is still reserved.
  dialogs.on_box = [this](const ScriptedDialogs::Shown&) { scanner->SpeedButton15Click(); };
  RunScan();
  // A click that got through would have made a second attempt; one attempt means it was dropped
  // while the box was open.
  EXPECT_EQ(tcp.connect_attempts, 1);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text, FakePeer{}.refuse_error);
  EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kOk);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kNone);
}

TEST_F(ScannerTest, SilentProbeWaitsThirtyPollsBeforeTimingOut) {
  AddHost(3, Silent());
  SetRange("2", "3");
  scanner->SpeedButton25Click();
  loop.ProcessEventsFor(60000, [this] { return log.Has("Wait RX Timeout!"); });
  const int64_t waited = log.TimeOf("Wait RX Timeout!") - log.TimeOf("MAC check Pass");
  // The bounds fit thirty polls 100 ms apart: 2900 ms from the first poll to the last, or 3000
  // when the first one is waited for as well.
  EXPECT_GE(waited, 2900);
  EXPECT_LE(waited, 3000);
}

TEST_F(ScannerTest, ThirtyThreeDevicesAllGetVisibleRows) {
  // Moves the local address out of 1..40; at .20 it would be skipped and only 32 devices would be
  // found.
  session.LocalIp = "192.168.1.200";
  for (int h = 1; h <= 33; ++h) AddDevice(h);
  SetRange("1", "40");
  RunScan();

  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 33");
  // Thirty-three devices and the header need 34 rows, one more than the designed grid of 33, so
  // the grid has to grow.
  EXPECT_GE(view.RowCount(form3::kDeviceGrid), 34);
  EXPECT_EQ(Cell(0, 33), "192.168.1.33");
  EXPECT_EQ(Cell(3, 33), "Setup");

  // The next scan starts again from the designed grid.
  SetRange("1", "2");
  RunScan();
  // Back to the header and 32 rows. Row 33, added for the last device, is gone, and row 32 no
  // longer shows its old device.
  EXPECT_EQ(view.RowCount(form3::kDeviceGrid), 33);
  EXPECT_EQ(Cell(0, 32), "");
}

TEST_F(ScannerTest, ScanClickDuringAScanIsIgnored) {
  // The 300 ms delay makes room for both clicks. The one at 100 falls inside the exchange; the one
  // at 700 falls after it, but before the next step, which comes more than 500 ms after the
  // exchange ends.
  AddDevice(2, 300);
  AddDevice(4);
  SetRange("1", "5");
  loop.PostAfter(100, [this] { scanner->SpeedButton25Click(); });  // inside the first probe
  loop.PostAfter(700, [this] { scanner->SpeedButton25Click(); });  // while the step is due
  RunScan();

  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Start scan_index:1"), 1);
  EXPECT_EQ(icmp.sweeps.size(), 1u);
  EXPECT_EQ(Cell(0, 1), "192.168.1.2");
  EXPECT_EQ(Cell(0, 2), "192.168.1.4");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 2");
}

TEST_F(ScannerTest, StepDueDuringATargetLinkWaitsForItsExchange) {
  AddDevice(2);
  // Queued between the two devices because it is the second connection made. Clicked at 400 and
  // answered 800 ms later, it ends near 1200, while the step's tick falls due about 1000 ms after
  // the scan starts at the latest.
  tcp.ScriptReply(LinkReplyBytes(Reply(2)), 800);  // the "Target Link" answer, late
  AddDevice(4);
  SetRange("1", "5");
  // Clicked while the walk waits for its step; its exchange outlasts the step's tick.
  loop.PostAfter(400, [this] { scanner->SpeedButton15Click(); });
  RunScan();

  // The probe address is still .2 while the walk waits, so the click links the device just listed
  // and its reply counts as a repeat.
  EXPECT_TRUE(log.Has("Repeat in list!!"));
  EXPECT_GE(log.TimeOf("Scan IP:192.168.1.3"), log.TimeOf("Repeat in list!!"));
  EXPECT_EQ(Cell(0, 2), "192.168.1.4");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 2");
}

TEST_F(ScannerTest, OversizeReplyIsCutAndStillListed) {
  auto big = Reply(3);
  // The reply is longer than the 1024 bytes that are kept. The fields LinkReplyBytes fills end
  // within the first 71 bytes, so the cut loses none of them and the device is listed.
  big.length = 1500;
  arp.table[Ip(3)] = big.mac;
  tcp.ScriptReply(LinkReplyBytes(big));
  SetRange("2", "3");
  RunScan();
  EXPECT_TRUE(log.Has("RX Size:1500"));
  EXPECT_TRUE(log.Has("sRx Len => 1024"));
  EXPECT_EQ(Cell(0, 1), "192.168.1.3");
}

// ---- replies outside a scan

TEST_F(ScannerTest, TargetLinkTwiceListsTheDeviceOnce) {
  ParkProbeAt(7);
  tcp.ScriptReply(LinkReplyBytes(Reply(7)));
  tcp.ScriptReply(LinkReplyBytes(Reply(7)));
  TargetLink();
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
  TargetLink();

  // The same address with the same MAC is a repeat: the row and the count stay as they were.
  EXPECT_TRUE(log.Has("Repeat in list!!"));
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
  EXPECT_EQ(Cell(0, 1), "192.168.1.7");
  EXPECT_EQ(Cell(0, 2), "");
  EXPECT_EQ(tcp.connections.back().host, "192.168.1.7");
}

TEST_F(ScannerTest, AnotherDeviceAtAListedAddressReplacesItsRow) {
  ParkProbeAt(7);
  // Both replies name .7 but differ in the last MAC byte, which makes the second a different
  // device. It is queued twice, once to replace the row and once for the last click, which must
  // then count as a repeat.
  auto first = Reply(7, 0x01);
  auto second = Reply(7, 0x02);
  second.type = 0xB7;
  second.location = "Boiler";
  tcp.ScriptReply(LinkReplyBytes(first));
  tcp.ScriptReply(LinkReplyBytes(second));
  tcp.ScriptReply(LinkReplyBytes(second));
  TargetLink();
  TargetLink();

  EXPECT_TRUE(log.Has("Replace list!!"));
  EXPECT_FALSE(log.Has("Repeat in list!!"));
  EXPECT_EQ(Cell(1, 1), "kVR-M470[8Thermo]");
  EXPECT_EQ(Cell(2, 1), "Boiler" + Spaces(14));
  EXPECT_EQ(Cell(0, 2), "");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");

  TargetLink();  // the row now carries the second device's MAC
  EXPECT_TRUE(log.Has("Repeat in list!!"));
}

// ---- the list's own actions

TEST_F(ScannerTest, LinkToAddressListsADeviceOutsideTheSubnet) {
  auto far = Reply(0);
  // Address and MAC of the basic reply are overwritten, but its location "Room 0" stays and is
  // checked below. The address shares nothing with the session's subnet, so the link cannot depend
  // on SubnetPrefix.
  far.address = {10, 1, 2, 3};
  far.mac = FamilyMac(0x6A, 0x33);
  tcp.ScriptReply(LinkReplyBytes(far));
  scanner->LinkToAddress("10.1.2.3");
  loop.RunFor(50);

  EXPECT_EQ(tcp.connections.back().host, "10.1.2.3");
  EXPECT_EQ(scanner->ProbeIp(), "10.1.2.3");
  EXPECT_EQ(Cell(0, 1), "10.1.2.3");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
  const auto devices = scanner->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].mac, MacText(FamilyMac(0x6A, 0x33)));
  EXPECT_EQ(devices[0].location, "Room 0");  // without the grid's padding
}

TEST_F(ScannerTest, LinkToAddressDuringAScanIsIgnored) {
  AddDevice(2, 300);
  SetRange("1", "3");
  // The device at .2 answers only after 300 ms, so this call lands while its probe is still open.
  loop.PostAfter(100, [this] { scanner->LinkToAddress("192.168.1.9"); });
  RunScan();

  EXPECT_TRUE(log.Has("Scan in progress, click ignored"));
  for (const auto& c : tcp.connections) EXPECT_NE(c.host, "192.168.1.9");
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 1");
}

TEST_F(ScannerTest, SortedRowsKeepTheirDevicesMacSoARepeatIsStillRecognised) {
  tcp.ScriptReply(LinkReplyBytes(Reply(9)));
  tcp.ScriptReply(LinkReplyBytes(Reply(3)));
  tcp.ScriptReply(LinkReplyBytes(Reply(9)));
  scanner->LinkToAddress("192.168.1.9");
  loop.RunFor(50);
  scanner->LinkToAddress("192.168.1.3");
  loop.RunFor(50);
  ASSERT_EQ(Cell(0, 1), "192.168.1.9");

  scanner->SortList(0, /*descending=*/false);
  EXPECT_EQ(Cell(0, 1), "192.168.1.3");
  EXPECT_EQ(Cell(2, 1), "Room 3" + Spaces(14));
  EXPECT_EQ(Cell(0, 2), "192.168.1.9");
  EXPECT_EQ(Cell(3, 2), "Setup");

  // The sort moved .9 from row 1 to row 2. If the MACs had stayed behind, row 2 would hold the MAC
  // of .3 and this reply would log "Replace list!!".
  scanner->LinkToAddress("192.168.1.9");
  loop.RunFor(50);
  EXPECT_TRUE(log.Has("Repeat in list!!"));
  EXPECT_FALSE(log.Has("Replace list!!"));
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "Get Device : 2");
}

TEST_F(ScannerTest, TheGridShowsTheListedDevicesRowByRowThroughASort) {
  for (int host : {9, 3, 20}) tcp.ScriptReply(LinkReplyBytes(Reply(host)));
  for (const char* address : {"192.168.1.9", "192.168.1.3", "192.168.1.20"}) {
    scanner->LinkToAddress(address);
    loop.RunFor(50);
  }
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending);
    scanner->SortList(0, descending);
    const auto devices = scanner->Devices();
    ASSERT_EQ(devices.size(), 3u);
    for (size_t i = 0; i < devices.size(); ++i) {
      const int row = static_cast<int>(i) + 1;
      EXPECT_EQ(Cell(0, row), devices[i].address);
      EXPECT_EQ(Cell(1, row), devices[i].model);
      // The grid pads the location to 20 characters, but Devices returns it bare. The subtraction
      // is unsigned, so the locations used here must not be longer than 20.
      EXPECT_EQ(Cell(2, row), devices[i].location + Spaces(20 - devices[i].location.size()));
      EXPECT_EQ(Cell(3, row), "Setup");
      // Dropping the ten characters of "192.168.1." leaves the host number, from which the
      // expected MAC is built again. This shows that address and MAC moved together.
      EXPECT_EQ(devices[i].mac, MacText(Reply(std::stoi(devices[i].address.substr(10))).mac));
    }
    // .3 is the lowest address, so it comes first when ascending and last, at index 2, when
    // descending.
    EXPECT_EQ(devices[descending ? 2 : 0].address, "192.168.1.3");
    for (int col = 0; col < 4; ++col) EXPECT_EQ(Cell(col, 4), "");
  }
}

TEST_F(ScannerTest, CurrentCellFollowsItsDeviceThroughASort) {
  for (int host : {9, 3, 20}) tcp.ScriptReply(LinkReplyBytes(Reply(host)));
  for (const char* address : {"192.168.1.9", "192.168.1.3", "192.168.1.20"}) {
    scanner->LinkToAddress(address);
    loop.RunFor(50);
  }
  struct Case {
    int col, row;  // chosen before the sort
    int sort_col;
    bool descending;
    int row_after;  // where that device is after it
  };
  // Listed 9, 3, 20; each sort starts from the order the one before left.
  for (const Case& c : {Case{3, 1, 0, false, 2},  // 9 of 9, 3, 20 -> 3, 9, 20
                        Case{2, 3, 0, true, 1},   // 20 of 3, 9, 20 -> 20, 9, 3
                        Case{0, 3, 2, false, 2},  // 3 of 20, 9, 3 -> "Room 20", "Room 3", "Room 9"
                        Case{1, 1, 0, false, 3}}) {  // 20 of 20, 3, 9 -> 3, 9, 20
    SCOPED_TRACE(c.row);
    view.SetCurrentCell(form3::kDeviceGrid, c.col, c.row);
    // The address is read before the sort, so the last check compares the device itself and not
    // only the row number. The column must stay the same while the row follows the device.
    const std::string chosen = Cell(0, c.row);
    scanner->SortList(c.sort_col, c.descending);
    EXPECT_EQ(view.CurrentRow(form3::kDeviceGrid), c.row_after);
    EXPECT_EQ(view.CurrentCol(form3::kDeviceGrid), c.col);
    EXPECT_EQ(Cell(0, view.CurrentRow(form3::kDeviceGrid)), chosen);
  }
}

TEST_F(ScannerTest, RowActionsActOnTheirRowAndIgnoreRowsWithoutADevice) {
  // Written straight into the grid, with no linked device behind it, so the row actions take the
  // address from the cell.
  view.SetCell(form3::kDeviceGrid, 0, 1, "192.168.1.5");
  scanner->OpenWebPageOf(1);
  scanner->OpenSetupPageOf(1);
  // The header, an empty row, one past the grid and a negative one. LocateRow is called only for
  // these, so any connection at all would mean that one of them was acted on.
  for (int row : {0, 2, 99, -1}) {
    scanner->OpenWebPageOf(row);
    scanner->OpenSetupPageOf(row);
    scanner->LocateRow(row);
  }
  EXPECT_EQ(url.opened, std::vector<std::string>{"http://192.168.1.5"});
  EXPECT_EQ(setup_pages, std::vector<std::string>{"192.168.1.5"});
  EXPECT_TRUE(tcp.connections.empty());
  // Row actions write none of the double-click's lines.
  EXPECT_FALSE(log.Has("Col=>0"));
}

struct CellCase {
  std::string location;
  size_t length;
  uint8_t type;
  std::string location_cell;
  std::string type_cell;
};

class ListedCells : public ScannerTest, public ::testing::WithParamInterface<CellCase> {};

TEST_P(ListedCells, LocationAndTypeAsShown) {
  const CellCase& c = GetParam();
  ParkProbeAt(7);
  auto reply = Reply(7);
  reply.location = c.location;
  reply.length = c.length;
  reply.type = c.type;
  tcp.ScriptReply(LinkReplyBytes(reply));
  TargetLink();
  EXPECT_EQ(Cell(2, 1), c.location_cell);
  EXPECT_EQ(Cell(1, 1), c.type_cell);
}

// The location starts at byte 40, so a reply of 45 bytes leaves "ABCDE" and one of 40 leaves
// nothing but padding. The byte E9 becomes the two UTF-8 bytes C3 A9 yet counts as one character:
// four and 16 spaces make 20. The 31-character location is shown whole and gets no padding, and
// type bytes without a known name read "Unknow Device".
INSTANTIATE_TEST_SUITE_P(
    Cells, ListedCells,
    ::testing::Values(CellCase{"Pump5", 196, 0xB0, "Pump5" + Spaces(15), "kVR-M410[4DI/3DO]"},
                      CellCase{"Pump5", 40, 0xB5, Spaces(20), "Unknow Device"},
                      // Only the bytes that arrived count.
                      CellCase{"ABCDEFGH", 45, 0xF0, "ABCDE" + Spaces(15), "Unknow Device"},
                      CellCase{"Caf\xE9", 196, 0xD0, std::string("Caf\xC3\xA9") + Spaces(16),
                               "HXN-720"},
                      CellCase{"Location of thirty-one chars!!!", 196, 0xB8,
                               "Location of thirty-one chars!!!", "kVR-M480[1DAC/1DI/1DO]"}));

TEST_F(ScannerTest, RefusedLinkOutsideAScanIsAskedAgainAtMostThreeTimes) {
  ParkProbeAt(7);
  auto refused = Reply(7);
  refused.status = 0x15;
  // Three refusals cover the click's own request and two re-sends, which is where the scanner must
  // stop.
  for (int i = 0; i < 3; ++i) tcp.ScriptReply(LinkReplyBytes(refused));
  TargetLink();

  EXPECT_EQ(tcp.connect_attempts, 3);  // a fourth attempt would meet no peer and show a box
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_TRUE(log.Has("Refused 3 times, no more re-sends to 192.168.1.7"));
  EXPECT_EQ(view.PanelText(form3::kStatusBar1, 0), "Device refused the request 3 times!");
  EXPECT_EQ(Cell(0, 1), "");

  // A new click starts a fresh count; an accepted reply ends the re-sends.
  tcp.ScriptReply(LinkReplyBytes(refused));
  tcp.ScriptReply(LinkReplyBytes(Reply(7)));
  const int before = tcp.connect_attempts;
  TargetLink();
  EXPECT_EQ(tcp.connect_attempts - before, 2);
  EXPECT_EQ(Cell(0, 1), "192.168.1.7");
}

TEST_F(ScannerTest, ReplyFromAnotherAddressOutsideAScanIsNotAskedAgain) {
  ParkProbeAt(7);
  // The reply names .8 while .7 was asked. Unlike a refusal it causes no re-send, and the count
  // label, never written so far, stays empty.
  tcp.ScriptReply(LinkReplyBytes(Reply(8)));
  TargetLink();
  EXPECT_EQ(tcp.connect_attempts, 1);
  EXPECT_EQ(view.Text(form3::kDeviceCountLabel), "");
}

// ---- the "UDP Enable" timer

TEST_F(ScannerTest, UdpEnableOneSecondAfterEachActivation) {
  scanner->FormActivate();
  loop.RunFor(999);
  EXPECT_FALSE(log.Has("UDP Enable"));
  // The last millisecond completes the second, so the line comes at exactly 1000 ms. The 5000 ms
  // that follow show that it comes once per activation and does not repeat.
  loop.RunFor(1);
  EXPECT_EQ(log.lines, std::vector<std::string>{"UDP Enable"});
  loop.RunFor(5000);
  EXPECT_EQ(log.lines.size(), 1u);

  scanner->FormActivate();
  loop.RunFor(1000);
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "UDP Enable"), 2);
}

TEST_F(ScannerTest, LinkReplyStopsUdpEnable) {
  scanner->FormActivate();
  tcp.ScriptReply(LinkReplyBytes(Reply(9)));
  scanner->SpeedButton15Click();  // goes to 0.0.0.0; any link reply stops the timer
  loop.RunFor(3000);
  EXPECT_FALSE(log.Has("UDP Enable"));
  EXPECT_EQ(tcp.connections[0].host, "0.0.0.0");
}

// ---- double-click and drawing

TEST_F(ScannerTest, DoubleClickByColumn) {
  view.SetCell(form3::kDeviceGrid, 0, 1, "192.168.0.20");
  // The smallest accepted locate reply: the magic, the locate command and the status 6. It is the
  // only queued peer, and of the clicks below only the one in column 2 connects.
  tcp.ScriptReply({0x5A, 0x35, 0x77, 0xA5, 0x1D, 6});

  view.current_row = 1;
  for (int col : {0, 1}) {
    view.current_col = col;
    scanner->StringGrid1DblClick();
  }
  EXPECT_EQ(url.opened, (std::vector<std::string>{"http://192.168.0.20", "http://192.168.0.20"}));

  view.current_col = 2;
  scanner->StringGrid1DblClick();
  ASSERT_EQ(tcp.connections.size(), 1u);
  EXPECT_EQ(tcp.connections[0].host, "192.168.0.20");
  EXPECT_EQ(tcp.connections[0].written, (std::vector<uint8_t>{0x5A, 0x35, 0x77, 0xA5, 0x1D}));
  EXPECT_EQ(view.PanelText(form3::kStatusBar1, 0), "Set Locator done!");
  EXPECT_EQ(scanner->ProbeIp(), "192.168.0.20");
  EXPECT_TRUE(log.Has("Send Locator_F3"));

  view.current_col = 3;
  scanner->StringGrid1DblClick();
  EXPECT_EQ(setup_pages, std::vector<std::string>{"192.168.0.20"});

  // Each double-click on a device's row logs column, row and address before it acts; the first
  // three lines belong to the click in column 0.
  EXPECT_EQ(std::vector<std::string>(log.lines.begin(), log.lines.begin() + 3),
            (std::vector<std::string>{"Col=>0", "Row=>1", "IP=>192.168.0.20"}));
  EXPECT_EQ(Cell(0, 1), "192.168.0.20");  // a locate reply never changes the list
}

TEST_F(ScannerTest, LocateRefusedIsAskedAgain) {
  view.SetCell(form3::kDeviceGrid, 0, 2, "192.168.0.21");
  // First a refusal, then an acceptance: locating re-sends after a refusal just as a link outside
  // a scan does.
  tcp.ScriptReply({0x5A, 0x35, 0x77, 0xA5, 0x1D, 0x15});
  tcp.ScriptReply({0x5A, 0x35, 0x77, 0xA5, 0x1D, 6});
  view.current_row = 2;
  view.current_col = 2;
  scanner->StringGrid1DblClick();
  EXPECT_EQ(tcp.connect_attempts, 2);
  EXPECT_EQ(view.PanelText(form3::kStatusBar1, 0), "Set Locator done!");
}

TEST_F(ScannerTest, UrlIsRebuiltFromTheAddressNumbers) {
  view.current_row = 1;
  view.current_col = 0;
  // Leading zeros are decimal, so 020 is 20 and not octal 16. Text after the address, or an octet
  // above 255, makes the whole cell no address and nothing is opened.
  for (const auto& [cell, expected] :
       std::vector<std::pair<std::string, std::string>>{{"192.168.000.020", "http://192.168.0.20"},
                                                        {"evil.example/x", ""},
                                                        {"192.168.0.20\" & calc", ""},
                                                        {"300.1.1.1", ""}}) {
    url.opened.clear();
    view.SetCell(form3::kDeviceGrid, 0, 1, cell);
    scanner->StringGrid1DblClick();
    EXPECT_EQ(url.opened,
              expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected})
        << cell;
  }
}

TEST_F(ScannerTest, DoubleClickOnAnEmptyRowDoesNothing) {
  view.current_row = 4;
  for (int col = 0; col < 4; ++col) {
    view.current_col = col;
    scanner->StringGrid1DblClick();
  }
  // Not even the column and row lines appear, so the empty cell is noticed before anything is
  // logged.
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(url.opened.empty());
  EXPECT_TRUE(setup_pages.empty());
  EXPECT_EQ(tcp.connect_attempts, 0);
}

TEST_F(ScannerTest, SetupColumnIsBlueOnWhiteUnderAMenuColouredHeader) {
  const CellStyle header = scanner->StringGrid1DrawCell(3, 0);
  EXPECT_TRUE(header.custom_colors);
  EXPECT_TRUE(header.header_menu_color);
  EXPECT_EQ(header.text, (Rgb{0, 0, 0}));
  // Rows 32 and 40 are the last row of the designed grid and one beyond it: the style depends on
  // the column, so rows added for further devices look the same.
  for (int row : {1, 32, 40}) {
    const CellStyle cell = scanner->StringGrid1DrawCell(3, row);
    EXPECT_TRUE(cell.custom_colors);
    EXPECT_FALSE(cell.header_menu_color);
    EXPECT_EQ(cell.background, (Rgb{255, 255, 255}));
    EXPECT_EQ(cell.text, (Rgb{0, 0, 255}));
  }
  for (int col : {0, 1, 2}) {
    EXPECT_FALSE(scanner->StringGrid1DrawCell(col, 0).custom_colors);
    EXPECT_FALSE(scanner->StringGrid1DrawCell(col, 5).custom_colors);
  }
}

TEST_F(ScannerTest, FormCreateWritesTheHeaders) {
  EXPECT_EQ(Cell(0, 0), "IP Address");
  EXPECT_EQ(Cell(1, 0), "Device Type");
  EXPECT_EQ(Cell(2, 0), "Location/Locator");
  EXPECT_EQ(Cell(3, 0), "Setup");
}

// Another program of ours (kvrctl, the dashboard) writing a file to a device: the probe of that
// device is dropped, as one is while the client is busy, and never connects into the transfer.
TEST_F(ScannerTest, ProbesKeepOffADeviceAnotherProgramHolds) {
  testing::FakeSharedLocks locks;
  // The old scanner is destroyed first; assigning the new one directly would build it while the
  // old one was still attached to the same ports.
  scanner.reset();
  scanner = std::make_unique<Scanner>(
      session, ScannerPorts{loop, tcp, dialogs, view, log, arp, icmp, url,
                            [this](const std::string& a) { setup_pages.push_back(a); }, &locks});
  scanner->FormCreate();
  locks.others.insert(Ip(3));
  AddDevice(3);
  SetRange("2", "3");
  RunScan();
  EXPECT_TRUE(tcp.connections.empty());
  EXPECT_EQ(Cell(0, 1), "");
  // The probe was dropped without the lock ever being taken. The walk still ends, since RunScan
  // asserts that.
  EXPECT_EQ(locks.takes, 0);

  // Free again: probed under its lock, which ends with the connection.
  locks.others.clear();
  // The peer queued by AddDevice was not used by the first scan, because no connection was made,
  // so it answers this one.
  RunScan();
  ASSERT_EQ(tcp.connections.size(), 1u);
  EXPECT_EQ(tcp.connections[0].host, "192.168.1.3");
  EXPECT_EQ(Cell(0, 1), "192.168.1.3");
  EXPECT_EQ(locks.takes, 1);
  EXPECT_TRUE(locks.held.empty());
}

}  // namespace
}  // namespace kvr
