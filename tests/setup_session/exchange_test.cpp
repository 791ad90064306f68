// The setup page's request operations: the exchange step by step, its failures, raw transfers, the
// senders' guard and the bound on re-sending refused requests.

#include <gmock/gmock.h>

#include "runtime/form1_controls.h"
#include "setup_page/session_texts.h"
#include "tests/setup_session/setup_fixture.h"

namespace kvr::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace st = session_text;

// The delay is counted in virtual milliseconds; decoded says whether the reply still arrives in
// time.
struct PollCase {
  int reply_after_ms;
  bool decoded;
};

class ReplyWaitTest : public ExchangeTest, public ::testing::WithParamInterface<PollCase> {};

// 30 polls of 100 ms: a reply inside the 29th poll is taken, one that comes only during the 30th
// poll is a time-out.
TEST_P(ReplyWaitTest, OnlyRepliesTestedWithinThirtyPollsAreTaken) {
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE), GetParam().reply_after_ms);
  exchange.SendLocate();
  if (GetParam().decoded) {
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), "Set Locator done!");
    EXPECT_THAT(log.lines, ElementsAre("RX Size:6"));
    EXPECT_TRUE(relinks.empty());
  } else {
    EXPECT_TRUE(decoded.empty());
    EXPECT_THAT(log.lines, ElementsAre("Wait RX Timeout!"));
    ASSERT_EQ(relinks.size(), 1u);
    EXPECT_EQ(relinks[0].second, 200);
    EXPECT_EQ(state.PendingCommand, CMD_LOCATE);
  }
  EXPECT_FALSE(state.ConnectionOpen);
  EXPECT_FALSE(tcp.IsConnected());
}

// The 30th poll covers 2900 to 3000 ms. A reply at 2900 just counts, one at 2950 falls inside that
// last poll and is lost, and 3500 lies beyond the whole wait.
INSTANTIATE_TEST_SUITE_P(Polls, ReplyWaitTest,
                         ::testing::Values(PollCase{5, true}, PollCase{2850, true},
                                           PollCase{2900, true}, PollCase{2950, false},
                                           PollCase{3500, false}));

// Verify is used because it goes out whatever DeviceReachable says. With the flag down, the other
// senders would do nothing and no time-out would happen.
TEST_F(ExchangeTest, TimeOutSchedulesNoLinkWhileTheDeviceIsNotReachable) {
  ScriptSilent();
  exchange.SendVerifyImage();  // needs no reachable device
  state.DeviceReachable = false;
  ScriptSilent();
  exchange.SendVerifyImage();
  ASSERT_EQ(tcp.connections.size(), 2u);
  // Only the first time-out, while the device was reachable, asked for a link.
  ASSERT_EQ(relinks.size(), 1u);
}

TEST_F(ExchangeTest, RefusedConnectionEndsQuietly) {
  exchange.SendLink();  // no peer scripted: refused
  EXPECT_EQ(tcp.connect_attempts, 1);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_TRUE(relinks.empty());
  EXPECT_TRUE(decoded.empty());
  EXPECT_FALSE(state.ConnectionOpen);
  // The command was marked as pending although nothing could be sent, and a refused connection
  // does not take that back.
  EXPECT_EQ(state.PendingCommand, CMD_LINK);
}

TEST_F(ExchangeTest, WriteFailureShowsItsBoxAndDecodesNothing) {
  FakePeer peer;
  peer.write_fails = true;
  // A reply is scripted all the same, so the empty decoded list shows that a failed write ends the
  // exchange before anything is read.
  peer.reply.push_back({5, StatusReplyBytes(CMD_REBOOT)});
  tcp.Script(peer);
  exchange.SendReboot();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "F01_Socket WR Error");
  // The box repeats the client's own error text unchanged.
  EXPECT_EQ(dialogs.shown[0].text, peer.write_error);
  EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kOk);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kNone);
  EXPECT_TRUE(decoded.empty());
  EXPECT_FALSE(state.ConnectionOpen);
  EXPECT_FALSE(tcp.IsConnected());
}

// A client whose read fails once data was announced (the peer reset the connection).
class FailingReadTcp : public FakeTcpClient {
 public:
  using FakeTcpClient::FakeTcpClient;
  // Nothing is put into the output buffer; the failure reaches the exchange only through the
  // return value and the error text.
  bool ReadAvailable(int, std::vector<uint8_t>*, std::string* error) override {
    *error = "Connection Closed Gracefully.";
    return false;
  }
};

// The objects are assembled by hand here so that the exchange runs on the failing client.
TEST(ExchangeReadFailure, ShowsItsBoxAndDecodesNothing) {
  VirtualEventLoop loop;
  FailingReadTcp tcp(loop);
  ScriptedDialogs dialogs;
  FakeFormView view;
  MemoryLog log;
  SessionState session;
  session.TargetIp = "192.168.1.16";
  SetupPageState state;
  // Without this flag SendLocate would return before connecting and the test would see no box.
  state.DeviceReachable = true;
  SetupExchange exchange(session, state, loop, tcp, dialogs, view, log);
  int decoded = 0;
  exchange.SetReplyHandler([&](ByteView) { ++decoded; });
  tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE));
  exchange.SendLocate();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "F01_Socket RD Error");
  EXPECT_EQ(dialogs.shown[0].text, "Connection Closed Gracefully.");
  EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kOk);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kNone);
  EXPECT_EQ(decoded, 0);
  // The size line belongs to a successful read, so a failed one leaves the log empty.
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(state.ConnectionOpen);
  EXPECT_FALSE(tcp.IsConnected());
}

// A peer that closed without answering: every wait for data ends at once, empty.
class ClosedByPeerTcp : public FailingReadTcp {
 public:
  using FailingReadTcp::FailingReadTcp;
  // The buffer stays empty and waiting returns at once without moving the clock, which is how a
  // closed connection looks to the exchange.
  bool InputBufferIsEmpty() override { return true; }
  void CheckForDataOnSource(int) override {}
};

// An empty buffer alone must not be taken for a slow device. A closed peer has to end in the read
// error box, with no time-out line in the log and no new link scheduled.
TEST(ExchangeReadFailure, PeerClosingWithoutAnswerIsAReadFailureNotATimeOut) {
  VirtualEventLoop loop;
  ClosedByPeerTcp tcp(loop);
  ScriptedDialogs dialogs;
  FakeFormView view;
  MemoryLog log;
  SessionState session;
  session.TargetIp = "192.168.1.16";
  SetupPageState state;
  state.DeviceReachable = true;
  SetupExchange exchange(session, state, loop, tcp, dialogs, view, log);
  int relinks = 0;
  exchange.SetRelinkScheduler([&](int) { ++relinks; });
  tcp.ScriptSink();
  exchange.SendLink();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "F01_Socket RD Error");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(relinks, 0);
  // The clock has not moved, so the exchange did not sit through its 30 polls.
  EXPECT_EQ(loop.NowMs(), 0);
  EXPECT_FALSE(state.ConnectionOpen);
}

TEST_F(ExchangeTest, ReplyThatArrivedBeforeThePeerClosedIsDecoded) {
  FakePeer peer;
  peer.reply.push_back({5, StatusReplyBytes(CMD_LOCATE)});
  peer.close_after_ms = 5;
  tcp.Script(peer);
  exchange.SendLocate();
  EXPECT_TRUE(dialogs.shown.empty());
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), "Set Locator done!");
}

// The result has three states: no value while another operation holds the client, true if the
// device accepted, false if it did not do so in the given time. The probe writes nothing and
// leaves the client closed.
TEST_F(ExchangeTest, ConnectionProbeTakesNoClientThatIsBusyAndSendsNothing) {
  state.ConnectionOpen = true;
  EXPECT_EQ(exchange.AcceptsConnection(1500), std::nullopt);
  EXPECT_TRUE(tcp.connections.empty());
  state.ConnectionOpen = false;

  tcp.ScriptSink();
  EXPECT_EQ(exchange.AcceptsConnection(1500), std::optional<bool>(true));
  FakePeer slow;
  // Accepting takes longer than the 1500 ms allowed, so the probe must give up at exactly that
  // point on the virtual clock.
  slow.connect_delay_ms = 5000;
  tcp.Script(slow);
  const int64_t start = loop.NowMs();
  EXPECT_EQ(exchange.AcceptsConnection(1500), std::optional<bool>(false));
  EXPECT_EQ(loop.NowMs() - start, 1500);
  // The two connections belong to the second and third probe; the first was turned away without
  // one.
  ASSERT_EQ(tcp.connections.size(), 2u);
  EXPECT_TRUE(tcp.connections[0].written.empty());
  EXPECT_EQ(tcp.connections[0].port, 13577);
  EXPECT_FALSE(state.ConnectionOpen);
  EXPECT_FALSE(tcp.IsConnected());
}

TEST_F(ExchangeTest, RestOfAReplyIsWaitedForOneSecondAfterItsFirstBytes) {
  const Bytes reply = LinkReplyBytes();
  struct Case {
    int rest_after_ms;  // after the first bytes
    size_t decoded_size;
  };
  for (const Case& c : {Case{kWholeReplyWaitMs - 60, 196u}, Case{kWholeReplyWaitMs + 60, 146u}}) {
    SCOPED_TRACE(c.rest_after_ms);
    decoded.clear();
    FakePeer peer;
    peer.reply.push_back({5, Bytes(reply.begin(), reply.begin() + 146)});
    peer.reply.push_back({5 + c.rest_after_ms, Bytes(reply.begin() + 146, reply.end())});
    tcp.Script(peer);
    exchange.SendLink();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].size(), c.decoded_size);
  }
}

TEST_F(ExchangeTest, SplitLinkRecordIsDecodedWhole) {
  LinkFields fields;
  fields.sta_ssid = "AnSsidOfTwentySixCharacter";  // reaches past the first piece
  const Bytes reply = LinkReplyBytes(fields);
  FakePeer peer;
  peer.reply.push_back({5, Bytes(reply.begin(), reply.begin() + 146)});
  peer.reply.push_back({700, Bytes(reply.begin() + 146, reply.end())});
  tcp.Script(peer);
  exchange.SendLink();
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], reply);
  EXPECT_THAT(log.lines, ElementsAre("RX Size:196"));
  EXPECT_EQ(view.Text(form1::kStationSsidEdit), "AnSsidOfTwentySixCharacter");
  EXPECT_EQ(view.Text(form1::kModbusPortEdit), "502");
  EXPECT_TRUE(view.Checked(form1::kStaticIpCheck));
  EXPECT_EQ(view.Text(form1::kLocationLabel), "Locate: Lab 3");
  EXPECT_TRUE(state.SettingsShown);
}

TEST_F(ExchangeTest, LinkRecordStillShortAtTheDeadlineFillsNothing) {
  const Bytes reply = LinkReplyBytes();
  FakePeer peer;
  peer.reply.push_back({5, Bytes(reply.begin(), reply.begin() + 146)});
  // The rest comes after the wait for it is over.
  peer.reply.push_back({5 + kWholeReplyWaitMs + 50, Bytes(reply.begin() + 146, reply.end())});
  tcp.Script(peer);
  const int64_t start = loop.NowMs();
  exchange.SendLink();
  EXPECT_LE(loop.NowMs() - start, 5 + kWholeReplyWaitMs + 10);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].size(), 146u);
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0),
            "Link reply incomplete (146 of 196 bytes), not used.");
  EXPECT_FALSE(state.SettingsShown);
  EXPECT_EQ(view.Text(form1::kStationSsidEdit), "");
  // The model byte came: it is shown and decides the firmware path.
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Zento kVR-M410");
  EXPECT_TRUE(state.KnownModel);
  EXPECT_EQ(state.PendingCommand, 0);
}

// A refusal is complete with its 6 bytes, so the wait for a 196-byte record must not apply to it.
// The refused link is sent again within the same call and the second reply is the full record,
// hence two decoded replies.
TEST_F(ExchangeTest, RefusedLinkIsNotWaitedForAsARecord) {
  FakePeer peer;
  peer.reply.push_back({5, StatusReplyBytes(CMD_LINK, 0x15)});
  tcp.Script(peer);
  tcp.ScriptReply(LinkReplyBytes());
  const int64_t start = loop.NowMs();
  exchange.SendLink();
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].size(), 6u);
  EXPECT_EQ(decoded[1].size(), 196u);
  // Two replies, each taken after the read wait, none waited for beyond it.
  EXPECT_LE(loop.NowMs() - start, 2 * (5 + kSetupReadTimeoutMs) + 10);
}

TEST_F(ExchangeTest, StatusAndVerifyRepliesInPiecesAreWaitedFor) {
  struct Case {
    std::function<void()> send;
    Bytes reply;
    std::string status;
  };
  state.ImageChecksum = 0x1FF;
  const std::vector<Case> cases{
      {[this] { exchange.SendLocate(); }, StatusReplyBytes(CMD_LOCATE), "Set Locator done!"},
      {[this] { exchange.SendReboot(); }, StatusReplyBytes(CMD_REBOOT), "M4 Reset Execute!"},
      {[this] { exchange.SendVerifyImage(); }, VerifyReplyBytes(0x1FF),
       "F/W update Complete! proccess F01_Reboot!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    decoded.clear();
    view.SetPanelText(form1::kStatusBar2, 0, "");
    FakePeer peer;
    peer.reply.push_back({5, Bytes(c.reply.begin(), c.reply.begin() + 5)});
    peer.reply.push_back({400, Bytes(c.reply.begin() + 5, c.reply.end())});
    tcp.Script(peer);
    // The reboot that a match asks for.
    if (c.reply[4] == CMD_VERIFY_IMAGE) tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT));
    c.send();
    ASSERT_GE(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], c.reply);
    if (c.reply[4] != CMD_VERIFY_IMAGE) {
      EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), c.status);
    }
  }
}

TEST_F(ExchangeTest, OversizeReplyIsCutToTheReplyBuffer) {
  Bytes reply = LinkReplyBytes();
  reply.resize(700, 0xEE);
  tcp.ScriptReply(reply);
  exchange.SendLink();
  EXPECT_THAT(log.lines, ElementsAre("RX Size:700"));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].size(), 512u);
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Zento kVR-M410");
  EXPECT_TRUE(state.SettingsShown);
}

TEST_F(ExchangeTest, SendersBuildTheirFrames) {
  struct Case {
    std::function<void()> send;
    Bytes frame;
    uint8_t pending;
  };
  // The frame carries only the low 32 bits, high byte first: 23 45 67 89. The leading 1 is
  // dropped.
  state.ImageChecksum = 0x1'2345'6789ull;
  const std::vector<Case> cases = {
      {[&] { exchange.SendLink(); }, {0x5A, 0x35, 0x77, 0xA5, 0x21, 0, 0}, CMD_LINK},
      {[&] { exchange.SendLocate(); }, {0x5A, 0x35, 0x77, 0xA5, 0x1D}, CMD_LOCATE},
      {[&] { exchange.SendReboot(); }, {0x5A, 0x35, 0x77, 0xA5, 0x2D}, CMD_REBOOT},
      {[&] { exchange.SendResetDefault(1); },
       {0x5A, 0x35, 0x77, 0xA5, 0x5E, 0x01},
       CMD_RESET_DEFAULT},
      {[&] { exchange.SendWifiMode(true); },
       {0x5A, 0x35, 0x77, 0xA5, 0x30, 0x02},
       CMD_SET_WIFI_MODE},
      {[&] { exchange.SendWifiMode(false); },
       {0x5A, 0x35, 0x77, 0xA5, 0x30, 0x00},
       CMD_SET_WIFI_MODE},
      {[&] { exchange.SendWebKey("ab"); },
       {0x5A, 0x35, 0x77, 0xA5, 0x32, 2, 'a', 'b'},
       CMD_SET_WEB_KEY},
      {[&] { exchange.SendVerifyImage(); },
       {0x5A, 0x35, 0x77, 0xA5, 0x25, 0x23, 0x45, 0x67, 0x89},
       CMD_VERIFY_IMAGE},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // With a silent device nothing is decoded and nothing is sent again, so every sender makes
    // exactly one connection and its pending command can still be read afterwards.
    ScriptSilent();
    cases[i].send();
    ASSERT_EQ(tcp.connections.size(), i + 1);
    EXPECT_EQ(tcp.connections[i].written, cases[i].frame) << "case " << i;
    EXPECT_EQ(tcp.connections[i].port, 13577);
    EXPECT_EQ(tcp.connections[i].host, "192.168.1.16");
    EXPECT_EQ(state.PendingCommand, cases[i].pending) << "case " << i;
  }
}

TEST_F(ExchangeTest, DeleteFileShowsThePathAndSendsItsFrame) {
  tcp.ScriptReply(StatusReplyBytes(CMD_DELETE_FILE));
  view.SetPanelText(form1::kStatusBar2, 0, "");
  bool shown_before_send = false;
  exchange.SetReplyHandler([&](ByteView) {
    shown_before_send = view.PanelText(form1::kStatusBar2, 0) == "Del File: /local/sta_ip.cfg";
  });
  exchange.SendDeleteFile("/local/sta_ip.cfg");
  EXPECT_TRUE(shown_before_send);
  ASSERT_EQ(tcp.connections.size(), 1u);
  const Bytes& frame = tcp.connections[0].written;
  ASSERT_EQ(frame.size(), 40u);
  EXPECT_EQ(frame[4], CMD_DELETE_FILE);
  EXPECT_EQ(frame[16], 17);
  EXPECT_EQ(std::string(frame.begin() + 17, frame.begin() + 34), "/local/sta_ip.cfg");
}

TEST_F(ExchangeTest, SendersThatNeedTheDeviceDoNothingWhileItIsLost) {
  state.DeviceReachable = false;
  // A marker that none of these senders would set, so the later check shows that they left the
  // pending command alone as well.
  state.PendingCommand = 0x77;
  exchange.SendLink();
  exchange.SendLocate();
  exchange.SendReboot();
  exchange.SendResetDefault(1);
  exchange.SendWifiMode(true);
  exchange.SendWebKey("key");
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_EQ(state.PendingCommand, 0x77);
  // Verify and delete do not look at the flag.
  ScriptSilent();
  exchange.SendVerifyImage();
  EXPECT_EQ(tcp.connect_attempts, 1);
}

TEST_F(ExchangeTest, RequestsInsideAnExchangeAreDroppedWhole) {
  FakePeer peer;
  peer.reply.push_back({1000, StatusReplyBytes(CMD_LOCATE)});
  tcp.Script(peer);
  uint8_t pending_after_nested = 0;
  bool open_during = false;
  loop.PostAt(400, [&] {
    open_during = state.ConnectionOpen;
    exchange.SendLink();
    exchange.SendReboot();
    exchange.SendDeleteFile("/local/mbport.cfg");
    exchange.SendFileHeader(CMD_WRITE_FILE, "/local/mbport.cfg", 2, 3, kConfigHeaderLength);
    pending_after_nested = state.PendingCommand;
  });
  view.SetPanelText(form1::kStatusBar2, 0, "before");
  exchange.SendLocate();
  EXPECT_TRUE(open_during);
  EXPECT_EQ(pending_after_nested, CMD_LOCATE);
  EXPECT_EQ(tcp.connect_attempts, 1);
  EXPECT_EQ(tcp.connections[0].written, (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x1D}));
  // The reply was decoded under the locate's own code.
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), "Set Locator done!");
  EXPECT_EQ(state.PendingCommand, 0);
}

TEST_F(ExchangeTest, FileHeaderGoesOutWithoutWaitingForAReply) {
  tcp.ScriptSink();
  // Set beforehand to show that sending a file header clears any command still awaited.
  state.PendingCommand = CMD_LINK;
  exchange.SendFileHeader(CMD_WRITE_FILE, "/local/sta_keyT.cfg", 1, 2, kConfigHeaderLength);
  ASSERT_EQ(tcp.connections.size(), 1u);
  const Bytes& frame = tcp.connections[0].written;
  ASSERT_EQ(frame.size(), 60u);
  EXPECT_EQ(frame[4], CMD_WRITE_FILE);
  EXPECT_EQ(frame[16], 19);
  EXPECT_EQ(state.PendingCommand, 0);
  // The clock stands still because the header is written and the connection closed with no wait
  // for an answer.
  EXPECT_EQ(loop.NowMs(), 0);
  EXPECT_FALSE(tcp.IsConnected());
  EXPECT_TRUE(log.lines.empty());
}

// Unlike the plain requests, which show a box, a file header reports a failed write by throwing,
// so the caller's remaining steps do not run. The connection is released before the exception
// leaves.
TEST_F(ExchangeTest, FileHeaderWriteFailureEndsTheAction) {
  FakePeer peer;
  peer.write_fails = true;
  tcp.Script(peer);
  EXPECT_THROW(
      exchange.SendFileHeader(CMD_WRITE_FILE, "/local/mbport.cfg", 2, 3, kConfigHeaderLength),
      TransferError);
  EXPECT_FALSE(state.ConnectionOpen);
  EXPECT_FALSE(tcp.IsConnected());
}

// The 2500 bytes split into 1024, 1024 and 452. The progress callback gets the offset and size of
// each chunk, so the last call is 2048 and 452.
TEST_F(ExchangeTest, RawTransferGoesOutInChunksOnItsOwnConnection) {
  tcp.ScriptSink();
  Bytes data(2500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<std::pair<size_t, size_t>> progress;
  bool held = false;
  exchange.SendRaw(data, [&](size_t offset, size_t chunk) {
    progress.push_back({offset, chunk});
    // Records whether the client was marked as in use during the transfer, the state that makes
    // other requests step aside.
    held = held || state.ConnectionOpen;
  });
  ASSERT_EQ(tcp.connections.size(), 1u);
  EXPECT_THAT(tcp.connections[0].write_sizes, ElementsAre(1024u, 1024u, 452u));
  EXPECT_EQ(tcp.connections[0].written, data);
  EXPECT_THAT(progress,
              ElementsAre(std::pair<size_t, size_t>{0, 1024}, std::pair<size_t, size_t>{1024, 1024},
                          std::pair<size_t, size_t>{2048, 452}));
  EXPECT_TRUE(held);
  EXPECT_FALSE(state.ConnectionOpen);
  EXPECT_FALSE(tcp.IsConnected());
}

TEST_F(ExchangeTest, RawTransferFailuresThrowAndLeaveTheClientClosed) {
  const Bytes data(10, 1);
  // Connection refused.
  EXPECT_THROW(exchange.SendRaw(data, {}), TransferError);
  EXPECT_FALSE(state.ConnectionOpen);
  // A send that fails.
  FakePeer peer;
  peer.write_fails = true;
  tcp.Script(peer);
  // The exception is caught by hand because its text has to be compared with the client's error.
  try {
    exchange.SendRaw(data, {});
    ADD_FAILURE() << "no TransferError";
  } catch (const TransferError& e) {
    EXPECT_EQ(std::string(e.what()), peer.write_error);
  }
  EXPECT_FALSE(state.ConnectionOpen);
  EXPECT_FALSE(tcp.IsConnected());
  // The client is held by another operation.
  state.ConnectionOpen = true;
  EXPECT_THROW(exchange.SendRaw(data, {}), TransferError);
  // Only the refused connection and the failed send count as attempts. The third call threw before
  // it tried to connect, since the client was marked as in use.
  EXPECT_EQ(tcp.connect_attempts, 2);
}

// The device refuses every locate: it is asked three times in all, then the page gives up and
// says so.
TEST_F(ExchangeTest, RefusalsStopAfterThreeInARow) {
  for (int i = 0; i < 5; ++i) tcp.ScriptReply(StatusReplyBytes(CMD_LOCATE, 0x15));
  exchange.SendLocate();
  EXPECT_EQ(tcp.connections.size(), 3u);
  EXPECT_EQ(state.PendingCommand, 0);
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), st::kRetryStopped);
}

TEST_F(ExchangeTest, ANewRequestStartsANewRunOfRefusals) {
  const Bytes refused = StatusReplyBytes(CMD_LOCATE, 0x15);
  tcp.ScriptReply(refused);
  ScriptSilent();  // the re-send times out: the run is left at one refusal
  exchange.SendLocate();
  ASSERT_EQ(tcp.connections.size(), 2u);
  for (int i = 0; i < 3; ++i) tcp.ScriptReply(refused);
  exchange.SendLocate();
  EXPECT_EQ(tcp.connections.size(), 5u);
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), st::kRetryStopped);
}

TEST_F(ExchangeTest, AnAcceptedReplyEndsTheRunOfRefusals) {
  const Bytes refused = StatusReplyBytes(CMD_LINK, 0x00);
  tcp.ScriptReply(refused);
  tcp.ScriptReply(refused);
  tcp.ScriptReply(LinkReplyBytes());
  exchange.SendLink();
  EXPECT_EQ(tcp.connections.size(), 3u);
  EXPECT_TRUE(state.SettingsShown);
  EXPECT_EQ(state.PendingCommand, 0);
  exchange.RetryPending();  // nothing pending: no request
  EXPECT_EQ(tcp.connections.size(), 3u);
  // A later refusal is the first of a new run, not the third of the old one.
  tcp.ScriptReply(refused);
  tcp.ScriptReply(LinkReplyBytes());
  state.PendingCommand = CMD_LINK;
  exchange.RetryPending();
  EXPECT_EQ(tcp.connections.size(), 5u);
  EXPECT_NE(view.PanelText(form1::kStatusBar2, 0), st::kRetryStopped);
  EXPECT_EQ(state.PendingCommand, 0);
}

}  // namespace
}  // namespace kvr::testing
