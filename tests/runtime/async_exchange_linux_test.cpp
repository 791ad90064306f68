// The multiplexed exchanger against a peer on loopback that takes part of a transfer and resets
// the connection: a send that was only buffered is not taken for a delivered one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/platform.h"

namespace kvr {
namespace {

constexpr uint32_t kLoopback = 0x7F000D01;  // 127.0.13.1

// One connection on an ephemeral port of 127.0.13.1, handled by `serve` on its own thread.
class Peer {
 public:
  template <typename Serve>
  explicit Peer(Serve serve) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
             listen(listener_, 4) == 0;
    socklen_t len = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, serve] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        serve(fd);
        close(fd);
      }
    });
  }
  ~Peer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
};

ExchangeRequest Transfer(uint16_t port, size_t size) {
  ExchangeRequest r;
  r.address = kLoopback;
  r.port = port;
  r.data.assign(size, 0x5A);
  r.expect_reply = false;
  r.chunk_size = 1024;
  r.confirm_delivery = true;
  r.settle_ms = 1000;
  return r;
}

ExchangeResult RunOne(const ExchangeRequest& r) {
  const auto exchanger = MakeAsyncExchanger();
  ExchangeTimeouts timeouts;
  timeouts.connect_ms = 2000;
  timeouts.reply_ms = 2000;
  return exchanger->ExchangeMany({r}, 1, timeouts, {}).front();
}

void ReadAtMost(int fd, size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t k = recv(fd, buf.data() + got, n - got, 0);
    if (k <= 0) return;
    got += static_cast<size_t>(k);
  }
}

TEST(AsyncExchangeLinux, APeerThatResetsAfterTakingPartOfATransferFailsIt) {
  // The whole transfer fits the socket buffers, so every send returns before the peer reads.
  Peer peer([](int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ReadAtMost(fd, 1000);
    linger hard{1, 0};  // a reset, as a device that gives up on a transfer sends
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  ASSERT_TRUE(peer.bound());
  const ExchangeResult r = RunOne(Transfer(peer.port(), 20000));
  EXPECT_EQ(r.status, ExchangeStatus::kWriteFailed) << r.error;
  EXPECT_NE(r.error, "");
}

TEST(AsyncExchangeLinux, ATransferThePeerTakesWholeIsDelivered) {
  for (const bool peer_closes : {true, false}) {
    Peer peer([peer_closes](int fd) {
      ReadAtMost(fd, 20000);
      if (!peer_closes) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    ASSERT_TRUE(peer.bound());
    const auto start = std::chrono::steady_clock::now();
    const ExchangeResult r = RunOne(Transfer(peer.port(), 20000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, ExchangeStatus::kOk) << peer_closes << ": " << r.error;
    // A peer that closes ends the wait at once; one that stays open, the settle time.
    if (peer_closes) {
      EXPECT_LT(took, std::chrono::milliseconds(900));
    }
  }
}

// A small file's data: the device that read it as a request of its own closes the connection (or
// resets it) at once; one that takes it as the file keeps the connection until the PC closes.
TEST(AsyncExchangeLinux, AFileThePeerClosesOrResetsOnIsNotConfirmed) {
  enum class PeerEnds { kKeepsOpen, kCloses, kResets };
  struct Case {
    PeerEnds peer;
    bool close_refuses;
    ExchangeStatus expected;
  };
  const Case cases[] = {
      {PeerEnds::kKeepsOpen, true, ExchangeStatus::kOk},
      {PeerEnds::kCloses, true, ExchangeStatus::kNotConfirmed},
      {PeerEnds::kResets, true, ExchangeStatus::kNotConfirmed},
      // An image's device closes when it has the whole image: that is a delivery.
      {PeerEnds::kCloses, false, ExchangeStatus::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.peer) * 10 + int{c.close_refuses});
    Peer peer([&c](int fd) {
      ReadAtMost(fd, 12);
      if (c.peer == PeerEnds::kResets) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else if (c.peer == PeerEnds::kKeepsOpen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
      }
    });
    ASSERT_TRUE(peer.bound());
    ExchangeRequest r = Transfer(peer.port(), 12);
    r.settle_ms = 300;
    r.close_refuses = c.close_refuses;
    const ExchangeResult got = RunOne(r);
    EXPECT_EQ(got.status, c.expected) << got.error;
    EXPECT_EQ(got.error.empty(), c.expected == ExchangeStatus::kOk) << got.error;
  }
}

}  // namespace
}  // namespace kvr
