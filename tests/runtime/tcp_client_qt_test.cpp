// The Qt TCP client against peers on loopback that this test plays itself, on the same thread:
// the client's waits run the event loop, which is also what drives the peers.
#include "runtime/tcp_client_qt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "runtime/event_loop_qt.h"

namespace kvr {
namespace {

constexpr char kHost[] = "127.0.2.1";

struct PeerScript {
  // Pieces of the answer: (ms after the request arrived, bytes).
  std::vector<std::pair<int, QByteArray>> reply;
  // Closes its side this many ms after the request arrived (-1: never).
  int close_after_ms = -1;
};

// A device stand-in: accepts one connection at a time and plays its script once a request comes.
class Peer {
 public:
  explicit Peer(PeerScript script) : script_(std::move(script)) {
    EXPECT_TRUE(server_.listen(QHostAddress(QString(kHost)), 0));
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++accepted;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          const bool first = received.isEmpty();
          received += s->readAll();
          if (first) Play(s);
        });
      }
    });
  }
  uint16_t port() const { return server_.serverPort(); }

  QByteArray received;
  int accepted = 0;

 private:
  void Play(QTcpSocket* s) {
    for (const auto& [ms, bytes] : script_.reply) {
      QTimer::singleShot(ms, s, [s, b = bytes] {
        s->write(b);
        s->flush();
      });
    }
    if (script_.close_after_ms >= 0) {
      QTimer::singleShot(script_.close_after_ms, s, [s] { s->disconnectFromHost(); });
    }
  }

  PeerScript script_;
  QTcpServer server_;
};

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

class QtTcpClientTest : public ::testing::Test {
 protected:
  QtTcpClientTest() : client_(loop_) {
    client_.SetConnectedHandler([this] { ++connected_events_; });
    client_.SetDisconnectedHandler([this] { ++disconnected_events_; });
  }

  void ConnectAndSend(const Peer& peer, std::string_view request) {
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

  EventLoopQt loop_;
  TcpClientQt client_;
  int connected_events_ = 0;
  int disconnected_events_ = 0;
};

TEST_F(QtTcpClientTest, RefusedConnectionFailsAtOnce) {
  uint16_t port;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress(QString(kHost)), 0));
    port = probe.serverPort();
  }  // closed again: nobody listens there now
  std::string error;
  const int64_t start = loop_.NowMs();
  EXPECT_FALSE(client_.Connect(kHost, port, 4000, &error));
  EXPECT_LT(loop_.NowMs() - start, 1000);
  EXPECT_EQ(error, "Connection refused");
  EXPECT_FALSE(client_.IsConnected());
  EXPECT_EQ(connected_events_, 0);
}

TEST_F(QtTcpClientTest, ConnectGivesUpAtItsDeadline) {
  // A listener whose accept queue is full drops further connection requests, so the attempt
  // hangs like one to an absent host.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, kHost, &addr.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  // Timer ticks go on while the attempt waits.
  auto timer = loop_.CreateTimer();
  bool ticked = false;
  timer->SetInterval(50);
  timer->SetCallback([&] { ticked = true; });
  timer->Start();

  std::string error;
  const int64_t start = loop_.NowMs();
  EXPECT_FALSE(client_.Connect(kHost, ntohs(addr.sin_port), 400, &error));
  const int64_t took = loop_.NowMs() - start;
  EXPECT_GE(took, 390);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(error, "Connection timed out");
  EXPECT_TRUE(ticked);
  EXPECT_FALSE(client_.IsConnected());
  close(filler);
  close(fd);
}

TEST_F(QtTcpClientTest, ReadsAReply) {
  Peer peer({{{20, "hello"}}, -1});
  ConnectAndSend(peer, "request");
  EXPECT_EQ(connected_events_, 1);
  EXPECT_TRUE(client_.IsConnected());
  ASSERT_TRUE(AwaitData());
  std::vector<uint8_t> got;
  std::string error;
  ASSERT_TRUE(client_.ReadAvailable(100, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("hello"));
  EXPECT_EQ(peer.received, QByteArray("request"));
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
  EXPECT_FALSE(client_.IsConnected());
}

TEST_F(QtTcpClientTest, SplitReplyIsTakenAsFarAsItHasCome) {
  Peer peer({{{10, "first"}, {400, "second"}}, -1});
  ConnectAndSend(peer, "x");
  ASSERT_TRUE(AwaitData());
  std::vector<uint8_t> got;
  std::string error;
  // A short wait for further bytes ends before the second piece comes.
  ASSERT_TRUE(client_.ReadAvailable(10, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("first"));
  EXPECT_TRUE(client_.InputBufferIsEmpty());
  // A longer one returns as soon as the next piece is there.
  const int64_t start = loop_.NowMs();
  ASSERT_TRUE(client_.ReadAvailable(3000, &got, &error)) << error;
  EXPECT_EQ(got, Bytes("second"));
  EXPECT_LT(loop_.NowMs() - start, 2000);
}

TEST_F(QtTcpClientTest, BytesSentBeforeThePeerClosedAreStillAReply) {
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
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(got.empty());
  // Still open from the client's side until it closes, which fires the event.
  EXPECT_TRUE(client_.IsConnected());
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
}

TEST_F(QtTcpClientTest, PeerClosingWithoutAnswerFailsTheRead) {
  Peer peer({{}, 10});
  ConnectAndSend(peer, "x");
  std::vector<uint8_t> got;
  std::string error;
  const int64_t start = loop_.NowMs();
  EXPECT_FALSE(client_.ReadAvailable(1000, &got, &error));
  EXPECT_LT(loop_.NowMs() - start, 900);  // the close ends the wait
  EXPECT_EQ(error, "Connection Closed Gracefully.");
  // Writing on it fails too, with a description.
  const auto bytes = Bytes("again");
  error.clear();
  EXPECT_FALSE(client_.Write(bytes.data(), bytes.size(), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(QtTcpClientTest, CheckForDataWaitsItsTimeOrUntilDataComes) {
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

TEST_F(QtTcpClientTest, DisconnectFiresOnlyForAnOpenConnection) {
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 0);
  Peer peer({{}, -1});
  ConnectAndSend(peer, "x");
  client_.Disconnect();
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 1);
  // The same client connects again afterwards.
  ConnectAndSend(peer, "y");
  EXPECT_EQ(connected_events_, 2);
  EXPECT_EQ(peer.accepted, 2);
  client_.Disconnect();
  EXPECT_EQ(disconnected_events_, 2);
}

TEST_F(QtTcpClientTest, WritesALargeBlockWhole) {
  Peer peer({{}, -1});
  std::string error;
  ASSERT_TRUE(client_.Connect(kHost, peer.port(), 4000, &error)) << error;
  std::vector<uint8_t> block(3 * 1024 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(client_.Write(block.data(), block.size(), &error)) << error;
  loop_.ProcessEventsFor(
      5000, [&] { return peer.received.size() >= static_cast<qsizetype>(block.size()); });
  ASSERT_EQ(peer.received.size(), static_cast<qsizetype>(block.size()));
  EXPECT_TRUE(std::equal(block.begin(), block.end(),
                         reinterpret_cast<const uint8_t*>(peer.received.constData())));
}

TEST_F(QtTcpClientTest, RefusesTextThatIsNotAnIpv4Address) {
  std::string error;
  EXPECT_FALSE(client_.Connect("device.local", 13577, 100, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(client_.IsConnected());
}

}  // namespace
}  // namespace kvr
