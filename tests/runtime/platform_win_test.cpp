// The Windows back ends, run under wine or Windows: what the system reports reaches the ports, and
// the exchanger tells a refused connection, a reply and a silent peer apart on loopback.

// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "runtime/platform.h"

namespace kvr {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(OsFactsSourceWinTest, ReportsTheVersionTheSystemGivesThisProgram) {
  const OsFacts facts = MakeOsFactsSource()->Read();
  OSVERSIONINFOA version{};
  // GetVersionExA reads the size to tell which structure it was given, and fails if it is not set
  // first.
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(GetVersionExA(&version));
#pragma GCC diagnostic pop
  EXPECT_EQ(facts.major, version.dwMajorVersion);
  EXPECT_EQ(facts.minor, version.dwMinorVersion);
  // Without a manifest declaring newer systems, no version past 6.2 is reported.
  EXPECT_LE(facts.major * 10 + facts.minor, 62u);
  // Together with the bound above this leaves 6.0 to 6.2: 6.2 gives 62 and passes, 6.3 gives 63
  // and 10.0 gives 100, and both fail.
  EXPECT_GE(facts.major, 6u);
  EXPECT_EQ(facts.architecture, 9) << "a 64-bit program on x64";
}

TEST(AdapterSourceWinTest, ListsTheSystemsIpv4AdaptersWithTheirFields) {
  std::string error;
  const auto adapters = MakeAdapterSource()->Enumerate(&error);
  ASSERT_TRUE(adapters.has_value()) << error;
  ASSERT_FALSE(adapters->empty());
  bool loopback = false;
  for (const RawAdapter& a : *adapters) {
    EXPECT_FALSE(a.name.empty());
    if (a.if_type == kIfTypeLoopback) {
      loopback = true;
      EXPECT_EQ(a.address, "127.0.0.1");
      EXPECT_EQ(a.prefix_length, 8);
      EXPECT_EQ(a.oper_status, kOperStatusUp);
    }
    // An adapter may have no address, so the dotted form is checked only where there is one.
    if (!a.address.empty()) {
      EXPECT_EQ(std::count(a.address.begin(), a.address.end(), '.'), 3) << a.address;
    }
    EXPECT_LE(a.hardware_address.size(), 8u);
  }
  EXPECT_TRUE(loopback);
}

// A listener on an ephemeral loopback port that answers each connection as told.
class Peer {
 public:
  enum class Mode { kEcho, kSilent };
  // The socket listens before the thread starts and before the constructor returns, so a client
  // may connect to port() at once: the connection waits in the backlog until Serve accepts it.
  explicit Peer(Mode mode) : mode_(mode) {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listener_, 8);
    // The port was left at 0 for the system to choose; getsockname reads back the one it gave.
    int len = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the listener makes a waiting accept fail, which ends Serve. The join comes before
  // WSACleanup because the thread still uses sockets, and it can last as long as the connection
  // being served.
  ~Peer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  uint16_t port() const { return port_; }

 private:
  // Takes up to four connections, one after another, so a slow one holds up the next.
  void Serve() {
    for (int served = 0; served < 4; ++served) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      char buf[64];
      const int got = recv(c, buf, sizeof buf, 0);
      if (mode_ == Mode::kEcho && got > 0) {
        send(c, "re:", 3, 0);
        send(c, buf, got, 0);
      } else {
        // Longer than the 200 ms the test waits for a reply, so the client's time runs out while
        // the connection is still open. A client that closes without sending ends here too, as
        // recv then gives 0.
        Sleep(500);
      }
      closesocket(c);
    }
  }
  Mode mode_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
};

ExchangeRequest Request(uint16_t port, const std::string& text) {
  ExchangeRequest r;
  r.address = kLoopback;
  r.port = port;
  r.data.assign(text.begin(), text.end());
  r.settle_ms = 50;
  return r;
}

TEST(AsyncExchangerWinTest, TellsAReplyARefusalAndASilentPeerApart) {
  Peer echo(Peer::Mode::kEcho);
  Peer silent(Peer::Mode::kSilent);
  // A port that nothing listens on: a listener's port, closed again.
  uint16_t closed_port = 0;
  {
    Peer gone(Peer::Mode::kSilent);
    closed_port = gone.port();
    // The poke sends nothing, so `gone` may sleep its 500 ms before the block ends.
    SOCKET poke = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);  // lets `gone` end its accept
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    sa.sin_port = htons(closed_port);
    connect(poke, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    closesocket(poke);
  }
  auto exchanger = MakeAsyncExchanger();
  ExchangeTimeouts timeouts;
  timeouts.connect_ms = 2000;
  timeouts.reply_ms = 200;
  const auto clock = MakePauseClock();
  // Taken after that block, so the time spent closing `gone` is not counted.
  const int64_t start = clock->NowMs();
  const auto results = exchanger->ExchangeMany(
      {Request(echo.port(), "one"), Request(closed_port, "two"), Request(silent.port(), "three")},
      8, timeouts);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status, ExchangeStatus::kOk) << results[0].error;
  EXPECT_EQ(std::string(results[0].reply.begin(), results[0].reply.end()), "re:one");
  EXPECT_EQ(results[1].status, ExchangeStatus::kRefused) << results[1].error;
  EXPECT_EQ(results[1].error, "connection refused");
  EXPECT_EQ(results[2].status, ExchangeStatus::kReplyTimeout) << results[2].error;
  // The refusal does not wait for the connect time-out.
  EXPECT_LT(clock->NowMs() - start, timeouts.connect_ms);
}

TEST(PauseClockWinTest, SleepsAtLeastTheTimeAsked) {
  const auto clock = MakePauseClock();
  const int64_t start = clock->NowMs();
  clock->SleepMs(30);
  // One millisecond of slack: a 30 ms sleep measured as 29 passes.
  EXPECT_GE(clock->NowMs() - start, 29);
}

TEST(ArpResolverWinTest, AnswersNotFoundForAddressesThatAreNoNeighbours) {
  auto resolver = MakeArpResolver();
  const auto clock = MakePauseClock();
  const int64_t start = clock->NowMs();
  const auto macs = resolver->ResolveAll({0, 0xFFFFFFFF, 0xE0000001, kLoopback}, 0, 3000);
  ASSERT_EQ(macs.size(), 4u);
  for (const MacBytes& mac : macs) EXPECT_EQ(mac, kMacNotFound);
  EXPECT_LT(clock->NowMs() - start, 1000);
}

}  // namespace
}  // namespace kvr
