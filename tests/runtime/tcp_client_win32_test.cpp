// The Winsock TCP client against peers on loopback that this test plays on a thread of its own,
// under wine or Windows: connect, refusal, time-outs, replies in pieces, the peer's close, and
// that the event loop keeps running inside every wait.
#include "runtime/tcp_client_win32.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/event_loop_win32.h"

namespace kvr {
namespace {

constexpr char kHost[] = "127.0.16.1";

struct PeerScript {
  // Pieces of the answer: (ms after the request arrived, bytes).
  std::vector<std::pair<int, std::string>> reply;
  // Closes its side this many ms after the request arrived (-1: only when the client does).
  int close_after_ms = -1;
};

sockaddr_in Address(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, kHost, &sa.sin_addr);
  return sa;
}

uint16_t PortOf(SOCKET s) {
  sockaddr_in sa{};
  int length = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// A device stand-in: accepts connections one after the other, plays its script once a request has
// come, then takes whatever else comes until the client closes.
class Peer {
 public:
  explicit Peer(PeerScript script) : script_(std::move(script)) {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in sa = Address(0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    port_ = PortOf(listener_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    stop_ = true;
    // A pending accept ends with a connection (closing the listener does not end it everywhere).
    SOCKET poke = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in sa = Address(port_);
    connect(poke, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    closesocket(poke);
    thread_.join();
    closesocket(listener_);
    WSACleanup();
  }
  uint16_t port() const { return port_; }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int Accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      ++accepted_;
      // Bounded: every receive waits at most 100 ms, the whole connection at most 10 s.
      DWORD timeout_ms = 100;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                 sizeof timeout_ms);
      bool played = false;
      for (int round = 0; round < 100 && !stop_; ++round) {
        char buffer[65536];
        const int n = recv(c, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && WSAGetLastError() != WSAETIMEDOUT)) break;
        if (n > 0) {
          std::lock_guard lock(mutex_);
          received_.append(buffer, static_cast<size_t>(n));
        }
        if (n > 0 && !played) {
          played = true;
          if (Play(c)) break;
        }
      }
      closesocket(c);
    }
  }
  // Sends the pieces at their times; answers whether the script closes the connection.
  bool Play(SOCKET c) {
    int at = 0;
    for (const auto& [ms, bytes] : script_.reply) {
      if (ms > at) Sleep(static_cast<DWORD>(ms - at));
      at = std::max(at, ms);
      send(c, bytes.data(), static_cast<int>(bytes.size()), 0);
    }
    if (script_.close_after_ms < 0) return false;
    if (script_.close_after_ms > at) Sleep(static_cast<DWORD>(script_.close_after_ms - at));
    return true;
  }

  PeerScript script_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::string received_;
};

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

class TcpClientWin32Test : public ::testing::Test {
 protected:
  TcpClientWin32Test() : client_(loop_) {
    client_.SetConnectedHandler([this] { ++connected_events_; });
    client_.SetDisconnectedHandler([this] { ++disconnected_events_; });
  }

  void ConnectAndSend(Peer& peer, std::string_view request) {
    std::string error;
    ASSERT_TRUE(client_.Connect(kHost, peer.port(), 4000, &error)) << error;
    const auto bytes = Bytes(request);
    ASSERT_TRUE(client_.Write(bytes.data(), bytes.size(), &error)) << error;
  }

  // The exchange's poll: up to `polls` waits of 100 ms until bytes are buffered.
  bool AwaitData(int polls = 30) {
    for (int i = 0; i < polls; ++i) {
      if (!client_.InputBufferIsEmpty()) return true;
      client_.CheckForDataOnSource(100);
    }
    return !client_.InputBufferIsEmpty();
  }

  // A timer ticking every 20 ms, to show that a wait keeps the loop running.
  std::unique_ptr<Timer> Ticker(int* ticks) {
    auto timer = loop_.CreateTimer();
    timer->SetInterval(20);
    timer->SetCallback([ticks] { ++*ticks; });
    timer->Start();
    return timer;
  }

  EventLoopWin32 loop_;
  TcpClientWin32 client_;
  int connected_events_ = 0;
  int disconnected_events_ = 0;
};

TEST_F(TcpClientWin32Test, RefusedConnectionFailsAtOnce) {
  uint16_t port = 0;
  {
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in sa = Address(0);
    ASSERT_EQ(bind(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    port = PortOf(probe);
    closesocket(probe);  // bound, never listening: nobody accepts there
  }
  std::string error;
  const int64_t start = loop_.NowMs();
  EXPECT_FALSE(client_.Connect(kHost, port, 4000, &error));
  EXPECT_LT(loop_.NowMs() - start, 2000);
  EXPECT_EQ(error, "Connection refused");
  EXPECT_FALSE(client_.IsConnected());
  EXPECT_EQ(connected_events_, 0);
}

TEST_F(TcpClientWin32Test, ConnectGivesUpAtItsDeadlineWhileTimersTick) {
  // A listener whose accept queue is full drops further connection requests, so the attempt
  // hangs like one to an absent host.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa = Address(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  sa = Address(PortOf(listener));
  SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(filler, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);

  int ticks = 0;
  auto ticker = Ticker(&ticks);
  std::string error;
  const int64_t start = loop_.NowMs();
  EXPECT_FALSE(client_.Connect(kHost, PortOf(listener), 400, &error));
  const int64_t took = loop_.NowMs() - start;
  EXPECT_GE(took, 390);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(error, "Connection timed out");
  EXPECT_GE(ticks, 5) << "timers ran during the attempt";
  EXPECT_FALSE(client_.IsConnected());
  closesocket(filler);
  closesocket(listener);
}

TEST_F(TcpClientWin32Test, ReadsAReply) {
  Peer peer({{{20, "hello"}}, -1});
  ConnectAndSend(peer, "request");
  EXPECT_EQ(connected_events_, 1);
  EXPECT_TRUE(client_.IsConnected());
  ASSERT_TRUE(AwaitData());
  std::vector<uint8_t> got;
  std::string error;
  ASSERT_TRUE(client_.ReadAvailable(100, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("hello"));
  EXPECT_EQ(peer.Received(), "request");
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
  EXPECT_FALSE(client_.IsConnected());
}

TEST_F(TcpClientWin32Test, SplitReplyIsTakenAsFarAsItHasComeWhileTimersTick) {
  Peer peer({{{10, "first"}, {400, "second"}}, -1});
  ConnectAndSend(peer, "x");
  ASSERT_TRUE(AwaitData());
  std::vector<uint8_t> got;
  std::string error;
  // A short wait for further bytes ends before the second piece comes.
  ASSERT_TRUE(client_.ReadAvailable(10, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("first"));
  EXPECT_TRUE(client_.InputBufferIsEmpty());
  // A longer one returns as soon as the next piece is there, with the loop running meanwhile.
  int ticks = 0;
  auto ticker = Ticker(&ticks);
  const int64_t start = loop_.NowMs();
  ASSERT_TRUE(client_.ReadAvailable(3000, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("second"));
  EXPECT_LT(loop_.NowMs() - start, 2000);
  EXPECT_GE(ticks, 5);
}

TEST_F(TcpClientWin32Test, BytesSentBeforeThePeerClosedAreStillAReply) {
  Peer peer({{{10, "reply"}}, 20});
  ConnectAndSend(peer, "x");
  ASSERT_TRUE(AwaitData());
  loop_.ProcessEventsFor(150);  // the close has certainly arrived by now
  std::vector<uint8_t> got;
  std::string error;
  ASSERT_TRUE(client_.ReadAvailable(100, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("reply"));
  // Nothing left on a closed connection: that read fails.
  EXPECT_FALSE(client_.ReadAvailable(100, &got, &error));
  EXPECT_EQ(error, "Connection Closed Gracefully.");
  EXPECT_TRUE(got.empty());
  // Still open from the client's side until it closes, which fires the event.
  EXPECT_TRUE(client_.IsConnected());
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
}

TEST_F(TcpClientWin32Test, PeerClosingWithoutAnswerFailsTheReadAndTheNextWrite) {
  Peer peer({{}, 10});
  ConnectAndSend(peer, "x");
  std::vector<uint8_t> got;
  std::string error;
  const int64_t start = loop_.NowMs();
  EXPECT_FALSE(client_.ReadAvailable(1000, &got, &error));
  EXPECT_LT(loop_.NowMs() - start, 900);  // the close ends the wait
  EXPECT_EQ(error, "Connection Closed Gracefully.");
  const auto bytes = Bytes("again");
  error.clear();
  EXPECT_FALSE(client_.Write(bytes.data(), bytes.size(), &error));
  EXPECT_EQ(error, "Connection Closed Gracefully.");
}

TEST_F(TcpClientWin32Test, CheckForDataWaitsItsTimeOrUntilDataComes) {
  Peer peer({{{300, "late"}}, -1});
  ConnectAndSend(peer, "x");
  int64_t start = loop_.NowMs();
  client_.CheckForDataOnSource(100);
  int64_t took = loop_.NowMs() - start;
  EXPECT_GE(took, 95);
  EXPECT_LT(took, 290);
  EXPECT_TRUE(client_.InputBufferIsEmpty());

  start = loop_.NowMs();
  client_.CheckForDataOnSource(5000);
  took = loop_.NowMs() - start;
  EXPECT_FALSE(client_.InputBufferIsEmpty());
  EXPECT_LT(took, 2000);
  client_.ClearInput();
  EXPECT_TRUE(client_.InputBufferIsEmpty());
}

TEST_F(TcpClientWin32Test, DisconnectFiresOnlyForAnOpenConnectionAndTheClientConnectsAgain) {
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 0);
  Peer peer({{}, -1});
  ConnectAndSend(peer, "x");
  std::string error;
  EXPECT_FALSE(client_.Connect(kHost, peer.port(), 100, &error));
  EXPECT_EQ(error, "Already connected.");
  client_.Disconnect();
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
  std::vector<uint8_t> got;
  EXPECT_FALSE(client_.ReadAvailable(10, &got, &error));
  EXPECT_EQ(error, "Not Connected");
  EXPECT_FALSE(client_.Write(got.data(), 0, &error));
  EXPECT_EQ(error, "Not Connected");
  ConnectAndSend(peer, "y");
  EXPECT_EQ(connected_events_, 2);
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 2);
  // The peer takes the second connection off its queue only once it has seen the first one close.
  loop_.ProcessEventsFor(2000, [&] { return peer.Accepted() >= 2; });
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST_F(TcpClientWin32Test, WritesALargeBlockWhole) {
  Peer peer({{}, -1});
  std::string error;
  ASSERT_TRUE(client_.Connect(kHost, peer.port(), 4000, &error)) << error;
  std::string block(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client_.Write(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &error))
      << error;
  loop_.ProcessEventsFor(5000, [&] { return peer.Received().size() >= block.size(); });
  EXPECT_TRUE(peer.Received() == block) << peer.Received().size() << " bytes arrived";
}

TEST_F(TcpClientWin32Test, RefusesTextThatIsNotAnIpv4Address) {
  for (const char* host : {"device.local", "", "127.0.0", "::1", "127.0.0.1 "}) {
    std::string error;
    EXPECT_FALSE(client_.Connect(host, 13577, 100, &error)) << host;
    EXPECT_EQ(error, std::string("Host not found: ") + host);
    EXPECT_FALSE(client_.IsConnected());
  }
}

TEST(TcpErrorTextTest, NamesTheFailuresAsTheOtherBackEndDoes) {
  const std::pair<int, std::string> cases[] = {
      {0, "Connection Closed Gracefully."},
      {WSAECONNRESET, "Connection Closed Gracefully."},
      {WSAECONNABORTED, "Connection Closed Gracefully."},
      {WSAECONNREFUSED, "Connection refused"},
      {WSAETIMEDOUT, "Connection timed out"},
      {WSAEHOSTUNREACH, "Host unreachable"},
      {WSAENETUNREACH, "Network unreachable"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(TcpErrorText(code), text) << code;
  // Anything else: the system's own text, with its code.
  const std::string other = TcpErrorText(WSAEADDRINUSE);
  EXPECT_NE(other.find("(10048)"), std::string::npos) << other;
}

}  // namespace
}  // namespace kvr
