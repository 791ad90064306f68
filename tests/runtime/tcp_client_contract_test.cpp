// What every back end's TCP client does, against peers on loopback played on a thread of their
// own: connect, refusal, time-outs, replies in pieces, the peer's close, and that the event loop
// keeps running inside every wait.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/tcp_client_contract.h"
#include "tests/support/loopback_peer.h"

namespace kvr::test {
namespace {

constexpr char kHost[] = "127.0.16.1";
constexpr uint32_t kAddress = 0x7F001001;

struct PeerScript {
  // Pieces of the answer: (ms after the request arrived, bytes).
  std::vector<std::pair<int, std::string>> reply;
  // Closes its side this many ms after the request arrived (-1: only when the client does).
  int close_after_ms = -1;
};

// A device stand-in: accepts connections one after the other, plays its script once a request
// has come, then takes whatever else comes until the client closes (at most 10 s).
class ScriptedPeer {
 public:
  explicit ScriptedPeer(PeerScript script)
      : script_(std::move(script)),
        peer_(
            kAddress, [this](PeerConnection& c) { Serve(c); }, 16) {}
  uint16_t port() const { return peer_.port(); }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int Accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void Serve(PeerConnection& c) {
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    bool played = false;
    for (int round = 0; round < 100 && !c.closed() && !c.stopping(); ++round) {
      const std::string got = c.ReadSome(100);
      if (got.empty()) continue;
      {
        std::lock_guard lock(mutex_);
        received_ += got;
      }
      if (!played) {
        played = true;
        if (Play(c)) return;
      }
    }
  }
  // Sends the pieces at their times; answers whether the script closes the connection.
  bool Play(PeerConnection& c) {
    int at = 0;
    for (const auto& [ms, bytes] : script_.reply) {
      if (ms > at) PeerConnection::Sleep(ms - at);
      at = std::max(at, ms);
      c.Send(bytes);
    }
    if (script_.close_after_ms < 0) return false;
    if (script_.close_after_ms > at) PeerConnection::Sleep(script_.close_after_ms - at);
    return true;
  }

  PeerScript script_;
  std::mutex mutex_;
  int accepted_ = 0;
  std::string received_;
  LoopbackPeer peer_;  // last: its thread ends before the rest goes
};

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

class TcpClientContract : public ::testing::Test {
 protected:
  TcpClientContract() : back_end_(MakeTcpClientBackEnd()) {
    client().SetConnectedHandler([this] { ++connected_events_; });
    client().SetDisconnectedHandler([this] { ++disconnected_events_; });
  }

  EventLoop& loop() { return back_end_->loop(); }
  TcpClient& client() { return back_end_->client(); }

  void ConnectAndSend(ScriptedPeer& peer, std::string_view request) {
    std::string error;
    ASSERT_TRUE(client().Connect(kHost, peer.port(), 4000, &error)) << error;
    const auto bytes = Bytes(request);
    ASSERT_TRUE(client().Write(bytes.data(), bytes.size(), &error)) << error;
  }

  // The exchange's poll: up to `polls` waits of 100 ms until bytes are buffered.
  bool AwaitData(int polls = 30) {
    for (int i = 0; i < polls; ++i) {
      if (!client().InputBufferIsEmpty()) return true;
      client().CheckForDataOnSource(100);
    }
    return !client().InputBufferIsEmpty();
  }

  // A timer ticking every 20 ms, to show that a wait keeps the loop running.
  std::unique_ptr<Timer> Ticker(int* ticks) {
    auto timer = loop().CreateTimer();
    timer->SetInterval(20);
    timer->SetCallback([ticks] { ++*ticks; });
    timer->Start();
    return timer;
  }

  std::unique_ptr<TcpClientBackEnd> back_end_;
  int connected_events_ = 0;
  int disconnected_events_ = 0;
};

TEST_F(TcpClientContract, RefusedConnectionFailsAtOnce) {
  const uint16_t port = RefusingPort(kAddress);
  std::string error;
  const int64_t start = loop().NowMs();
  EXPECT_FALSE(client().Connect(kHost, port, 4000, &error));
  EXPECT_LT(loop().NowMs() - start, 2000);
  EXPECT_EQ(error, "Connection refused");
  EXPECT_FALSE(client().IsConnected());
  EXPECT_EQ(connected_events_, 0);
}

TEST_F(TcpClientContract, ConnectGivesUpAtItsDeadlineWhileTimersTick) {
  // A listener whose accept queue is full drops further connection requests, so the attempt
  // hangs like one to an absent host.
  const PeerSocket listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa = PeerAddress(kAddress, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  sa = PeerAddress(kAddress, PortOf(listener));
  const PeerSocket filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(filler, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);

  int ticks = 0;
  auto ticker = Ticker(&ticks);
  std::string error;
  const int64_t start = loop().NowMs();
  EXPECT_FALSE(client().Connect(kHost, PortOf(listener), 400, &error));
  const int64_t took = loop().NowMs() - start;
  EXPECT_GE(took, 390);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(error, "Connection timed out");
  EXPECT_GE(ticks, 5) << "timers ran during the attempt";
  EXPECT_FALSE(client().IsConnected());
  ClosePeerSocket(filler);
  ClosePeerSocket(listener);
}

TEST_F(TcpClientContract, ReadsAReply) {
  ScriptedPeer peer({{{20, "hello"}}, -1});
  ConnectAndSend(peer, "request");
  EXPECT_EQ(connected_events_, 1);
  EXPECT_TRUE(client().IsConnected());
  ASSERT_TRUE(AwaitData());
  std::vector<uint8_t> got;
  std::string error;
  ASSERT_TRUE(client().ReadAvailable(100, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("hello"));
  EXPECT_EQ(peer.Received(), "request");
  client().Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
  EXPECT_FALSE(client().IsConnected());
}

TEST_F(TcpClientContract, SplitReplyIsTakenAsFarAsItHasComeWhileTimersTick) {
  ScriptedPeer peer({{{10, "first"}, {400, "second"}}, -1});
  ConnectAndSend(peer, "x");
  ASSERT_TRUE(AwaitData());
  std::vector<uint8_t> got;
  std::string error;
  // A short wait for further bytes ends before the second piece comes.
  ASSERT_TRUE(client().ReadAvailable(10, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("first"));
  EXPECT_TRUE(client().InputBufferIsEmpty());
  // A longer one returns as soon as the next piece is there, with the loop running meanwhile.
  int ticks = 0;
  auto ticker = Ticker(&ticks);
  const int64_t start = loop().NowMs();
  ASSERT_TRUE(client().ReadAvailable(3000, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("second"));
  EXPECT_LT(loop().NowMs() - start, 2000);
  EXPECT_GE(ticks, 5);
}

TEST_F(TcpClientContract, BytesSentBeforeThePeerClosedAreStillAReply) {
  ScriptedPeer peer({{{10, "reply"}}, 20});
  ConnectAndSend(peer, "x");
  ASSERT_TRUE(AwaitData());
  loop().ProcessEventsFor(150);  // the close has certainly arrived by now
  std::vector<uint8_t> got;
  std::string error;
  ASSERT_TRUE(client().ReadAvailable(100, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("reply"));
  // Nothing left on a closed connection: that read fails.
  EXPECT_FALSE(client().ReadAvailable(100, &got, &error));
  EXPECT_EQ(error, "Connection Closed Gracefully.");
  EXPECT_TRUE(got.empty());
  // Still open from the client's side until it closes, which fires the event.
  EXPECT_TRUE(client().IsConnected());
  client().Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
}

TEST_F(TcpClientContract, PeerClosingWithoutAnswerFailsTheReadAndTheNextWrite) {
  ScriptedPeer peer({{}, 10});
  ConnectAndSend(peer, "x");
  std::vector<uint8_t> got;
  std::string error;
  const int64_t start = loop().NowMs();
  EXPECT_FALSE(client().ReadAvailable(1000, &got, &error));
  EXPECT_LT(loop().NowMs() - start, 900);  // the close ends the wait
  EXPECT_EQ(error, "Connection Closed Gracefully.");
  const auto bytes = Bytes("again");
  error.clear();
  EXPECT_FALSE(client().Write(bytes.data(), bytes.size(), &error));
  EXPECT_EQ(error, "Connection Closed Gracefully.");
}

TEST_F(TcpClientContract, CheckForDataWaitsItsTimeOrUntilDataComes) {
  ScriptedPeer peer({{{300, "late"}}, -1});
  ConnectAndSend(peer, "x");
  int64_t start = loop().NowMs();
  client().CheckForDataOnSource(100);
  int64_t took = loop().NowMs() - start;
  EXPECT_GE(took, 95);
  EXPECT_LT(took, 290);
  EXPECT_TRUE(client().InputBufferIsEmpty());

  start = loop().NowMs();
  client().CheckForDataOnSource(5000);
  took = loop().NowMs() - start;
  EXPECT_FALSE(client().InputBufferIsEmpty());
  EXPECT_LT(took, 2000);
  client().ClearInput();
  EXPECT_TRUE(client().InputBufferIsEmpty());
}

TEST_F(TcpClientContract, DisconnectFiresOnlyForAnOpenConnectionAndTheClientConnectsAgain) {
  client().Disconnect();
  EXPECT_EQ(disconnected_events_, 0);
  ScriptedPeer peer({{}, -1});
  ConnectAndSend(peer, "x");
  std::string error;
  EXPECT_FALSE(client().Connect(kHost, peer.port(), 100, &error));
  EXPECT_EQ(error, "Already connected.");
  client().Disconnect();
  client().Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
  std::vector<uint8_t> got;
  EXPECT_FALSE(client().ReadAvailable(10, &got, &error));
  EXPECT_EQ(error, "Not Connected");
  EXPECT_FALSE(client().Write(got.data(), 0, &error));
  EXPECT_EQ(error, "Not Connected");
  ConnectAndSend(peer, "y");
  EXPECT_EQ(connected_events_, 2);
  client().Disconnect();
  EXPECT_EQ(disconnected_events_, 2);
  // The peer takes the second connection off its queue only once it has seen the first one close.
  loop().ProcessEventsFor(2000, [&] { return peer.Accepted() >= 2; });
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST_F(TcpClientContract, WritesALargeBlockWhole) {
  ScriptedPeer peer({{}, -1});
  std::string error;
  ASSERT_TRUE(client().Connect(kHost, peer.port(), 4000, &error)) << error;
  std::string block(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client().Write(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &error))
      << error;
  loop().ProcessEventsFor(5000, [&] { return peer.Received().size() >= block.size(); });
  EXPECT_TRUE(peer.Received() == block) << peer.Received().size() << " bytes arrived";
}

TEST_F(TcpClientContract, RefusesTextThatIsNotAnIpv4Address) {
  // (The Winsock back end also refuses "127.0.0" and "127.0.0.1 ", which Qt reads as addresses.)
  for (const char* host : {"device.local", "", "::1"}) {
    std::string error;
    EXPECT_FALSE(client().Connect(host, 13577, 100, &error)) << host;
    EXPECT_EQ(error, std::string("Host not found: ") + host);
    EXPECT_FALSE(client().IsConnected());
  }
}

}  // namespace
}  // namespace kvr::test
