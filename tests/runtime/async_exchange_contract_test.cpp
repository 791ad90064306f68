// What every system's multiplexed exchanger does, against peers on loopback: the same cases
// built for each system (under wine for Windows). A reply, a refusal, silence, a close before any
// answer, many requests at once, and transfers: one the peer cut is not taken for a delivered one.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/platform.h"
#include "tests/support/loopback_peer.h"

namespace kvr {
namespace {

using test::LoopbackPeer;
using test::PeerConnection;

// The tests script the device's side of a connection in a LoopbackPeer handler, then run a real
// exchanger against that peer's port and check status, error text, reply bytes and elapsed time.
// Request() builds an exchange that waits for a reply, Transfer() turns it into a one-way send
// with confirmed delivery, and Exchange() runs a batch to its end. The stream test instead keeps
// one exchanger open across Add and Collect calls. The time bounds rest on each peer's pauses
// being shorter or longer than the client's time-outs, so change both sides together.
constexpr uint32_t kLoopback = 0x7F000D01;  // 127.0.13.1

ExchangeRequest Request(uint16_t port, const std::string& data) {
  ExchangeRequest r;
  r.address = kLoopback;
  r.port = port;
  r.data.assign(data.begin(), data.end());
  return r;
}

ExchangeRequest Transfer(uint16_t port, size_t size) {
  ExchangeRequest r = Request(port, std::string(size, 'Z'));
  r.expect_reply = false;
  // The 20000-byte transfers span twenty chunks of this size, the last of 544 bytes; the 12-byte
  // one fits in a single chunk.
  r.chunk_size = 1024;
  r.confirm_delivery = true;
  r.settle_ms = 1000;
  return r;
}

// The peers meant to look silent hold out for 3000 ms, past reply_ms. The expected text "no reply
// within 2000 ms" and the 1900 ms floors follow from this value too.
ExchangeTimeouts Timeouts() {
  ExchangeTimeouts t;
  t.connect_ms = 2000;
  t.reply_ms = 2000;
  return t;
}

// A new exchanger for each call keeps one case's state out of the next. Callers copy front() out
// of the temporary vector; a reference bound to it would dangle.
std::vector<ExchangeResult> Exchange(const std::vector<ExchangeRequest>& requests,
                                     int concurrency = 1, const ExchangeObserver& observer = {}) {
  const auto exchanger = MakeAsyncExchanger();
  return exchanger->ExchangeMany(requests, concurrency, Timeouts(), observer);
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

TEST(AsyncExchangeContract, AReplyIsCompleteAtItsLengthAndKeptWithinItsLimit) {
  struct Case {
    size_t complete_at;
    size_t max_reply;
    std::string expected;
  };
  // With complete_at 0 no length ends the reply, yet the exchange must still end on what arrived
  // while the peer stays open. In the second case five bytes are sent and max_reply 3 keeps "hel".
  for (const Case& c : {Case{5, 1024, "hello"}, Case{0, 3, "hel"}, Case{0, 1024, "hello"}}) {
    // Declared outside the block because the peer's handler fills it while Exchange() blocks; it
    // is compared only once the peer is destroyed.
    std::string request;
    {
      LoopbackPeer peer(kLoopback, [&request](PeerConnection& conn) {
        request = conn.ReadAtMost(4);
        conn.Send("hello");
        conn.ReadAtMost(1, 1500);  // stays until the client goes
      });
      ASSERT_TRUE(peer.bound());
      ExchangeRequest r = Request(peer.port(), "ping");
      r.complete_at = c.complete_at;
      r.max_reply = c.max_reply;
      const auto start = std::chrono::steady_clock::now();
      const ExchangeResult result = Exchange({r}).front();
      EXPECT_EQ(result.status, ExchangeStatus::kOk) << result.error;
      EXPECT_EQ(Text(result.reply), c.expected);
      // 1000 ms lies below both the peer's 1500 ms stay and the 2000 ms time-out, so an exchange
      // that waited for either one fails here.
      EXPECT_LT(MsSince(start), 1000) << "a reply ends the exchange, not the time-out";
    }
    EXPECT_EQ(request, "ping");
  }
}

TEST(AsyncExchangeContract, ConnectionsThatGiveNothingFailEachInItsOwnWay) {
  {
    const ExchangeResult r = Exchange({Request(test::RefusingPort(kLoopback), "x")}).front();
    EXPECT_EQ(r.status, ExchangeStatus::kRefused) << r.error;
    EXPECT_EQ(r.error, "connection refused");
  }
  {
    LoopbackPeer peer(kLoopback, [](PeerConnection& conn) { conn.ReadAtMost(1000, 3000); });
    ASSERT_TRUE(peer.bound());
    const auto start = std::chrono::steady_clock::now();
    const ExchangeResult r = Exchange({Request(peer.port(), "x")}).front();
    EXPECT_EQ(r.status, ExchangeStatus::kReplyTimeout) << r.error;
    EXPECT_EQ(r.error, "no reply within 2000 ms");
    EXPECT_GE(MsSince(start), 1900);
  }
  {
    // The handler takes the one byte sent and returns without answering, so the client meets an
    // orderly close. Bytes left unread could turn that close into a reset, which has a different
    // error text.
    LoopbackPeer peer(kLoopback, [](PeerConnection& conn) { conn.ReadAtMost(1); });
    ASSERT_TRUE(peer.bound());
    const ExchangeResult r = Exchange({Request(peer.port(), "x")}).front();
    EXPECT_EQ(r.status, ExchangeStatus::kReadFailed) << r.error;
    EXPECT_EQ(r.error, "connection closed by the device");
  }
}

TEST(AsyncExchangeContract, ManyRequestsAnswerInOrderWithTheirProgressAndResults) {
  // Keep this at ten or below: "q10" would be three bytes, while the peer's read, complete_at and
  // the progress check all count on two-byte requests.
  constexpr int kCount = 6;
  LoopbackPeer peer(
      kLoopback,
      [](PeerConnection& conn) {
        const std::string request = conn.ReadAtMost(2);
        conn.Send("re" + request);
      },
      kCount);
  ASSERT_TRUE(peer.bound());
  std::vector<ExchangeRequest> requests;
  for (int i = 0; i < kCount; ++i) {
    requests.push_back(Request(peer.port(), "q" + std::to_string(i)));
    requests.back().complete_at = 4;
  }
  std::vector<size_t> done;
  std::vector<size_t> written(kCount, 0);
  ExchangeObserver observer;
  // Each call overwrites the last, so the final value is right only because bytes is a running
  // total, not the size of one write.
  observer.on_progress = [&](size_t index, size_t bytes) { written.at(index) = bytes; };
  observer.on_done = [&](size_t index, const ExchangeResult&) { done.push_back(index); };
  const auto results = Exchange(requests, 3, observer);
  ASSERT_EQ(results.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(results[i].status, ExchangeStatus::kOk) << i << ": " << results[i].error;
    EXPECT_EQ(Text(results[i].reply), "req" + std::to_string(i));
    EXPECT_EQ(written[i], 2u);
  }
  // Only the number is checked: with three requests in flight, the order in which they finish is
  // not fixed.
  EXPECT_EQ(done.size(), size_t{kCount});
}

// A stream ends each request on its own: a peer that stays silent holds up neither a reply beside
// it nor a request added while it waits.
TEST(AsyncExchangeContract, AStreamAnswersAReplyWhileASilentPeerIsStillWaitedFor) {
  LoopbackPeer silent(kLoopback, [](PeerConnection& conn) { conn.ReadAtMost(1000, 3000); });
  LoopbackPeer answers(
      kLoopback,
      [](PeerConnection& conn) {
        const std::string request = conn.ReadAtMost(2);
        conn.Send("re" + request);
        conn.ReadAtMost(1, 1500);
      },
      2);
  ASSERT_TRUE(silent.bound());
  ASSERT_TRUE(answers.bound());
  const auto exchanger = MakeAsyncExchanger();
  // Four places for three requests, so the second reply never has to wait for the silent peer to
  // give up its place.
  const auto stream = exchanger->OpenStream(4, Timeouts());
  const ExchangeRequest waits = Request(silent.port(), "x");
  ExchangeRequest first = Request(answers.port(), "q1");
  first.complete_at = 4;
  ExchangeRequest second = Request(answers.port(), "q2");
  second.complete_at = 4;
  const auto start = std::chrono::steady_clock::now();
  const size_t silent_ticket = stream->Add(waits);
  const size_t first_ticket = stream->Add(first);
  std::vector<std::pair<size_t, ExchangeResult>> got;
  // Collect may come back empty, so it is polled up to 20 times for 100 ms, about two seconds in
  // all.
  for (int i = 0; i < 20 && got.empty(); ++i) got = stream->Collect(100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, first_ticket);
  EXPECT_EQ(Text(got[0].second.reply), "req1");
  const size_t second_ticket = stream->Add(second);
  // The loop below runs only while got is empty; without this it would stop at once on the first
  // reply's result.
  got.clear();
  for (int i = 0; i < 20 && got.empty(); ++i) got = stream->Collect(100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, second_ticket);
  EXPECT_EQ(Text(got[0].second.reply), "req2");
  EXPECT_LT(MsSince(start), 1500) << "the replies came before the silent peer's time-out";
  EXPECT_EQ(stream->Pending(), 1u);
  got.clear();
  // Forty rounds allow about four seconds, enough to see the silent request reach its 2000 ms
  // time-out.
  for (int i = 0; i < 40 && got.empty(); ++i) got = stream->Collect(100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, silent_ticket);
  EXPECT_EQ(got[0].second.status, ExchangeStatus::kReplyTimeout);
  EXPECT_GE(MsSince(start), 1900);
}

TEST(AsyncExchangeContract, ATransferThePeerCutIsNotDelivered) {
  // The whole transfer fits the socket buffers, so every send returns before the peer reads.
  LoopbackPeer peer(kLoopback, [](PeerConnection& conn) {
    // The pause lets the client hand over all 20000 bytes first. The peer then takes 1000 and
    // resets, so the failure can show only in the 1000 ms settle wait.
    PeerConnection::Sleep(300);
    conn.ReadAtMost(1000);
    conn.ResetOnClose();
  });
  ASSERT_TRUE(peer.bound());
  size_t written = 0;
  ExchangeObserver observer;
  observer.on_progress = [&](size_t, size_t bytes) { written = bytes; };
  const ExchangeResult r = Exchange({Transfer(peer.port(), 20000)}, 1, observer).front();
  EXPECT_EQ(written, 20000u) << "every byte was handed to the system";
  EXPECT_EQ(r.status, ExchangeStatus::kWriteFailed) << r.error;
  EXPECT_EQ(r.error, "connection reset by the device");
}

TEST(AsyncExchangeContract, ATransferThePeerTakesWholeIsDelivered) {
  for (const bool peer_closes : {true, false}) {
    std::string taken;
    {
      LoopbackPeer peer(kLoopback, [&](PeerConnection& conn) {
        taken = conn.ReadAtMost(20000);
        // 2500 ms outlasts the settle time, so the client is the one that ends the exchange.
        if (!peer_closes) conn.ReadAtMost(1, 2500);  // until the client goes
      });
      ASSERT_TRUE(peer.bound());
      const auto start = std::chrono::steady_clock::now();
      const ExchangeResult r = Exchange({Transfer(peer.port(), 20000)}).front();
      const int64_t took = MsSince(start);
      EXPECT_EQ(r.status, ExchangeStatus::kOk) << peer_closes << ": " << r.error;
      // A peer that closes ends the wait at once; one that stays open, the settle time.
      if (peer_closes) {
        EXPECT_LT(took, 900);
      } else {
        EXPECT_GE(took, 950);
      }
    }
    EXPECT_EQ(taken, std::string(20000, 'Z'));
  }
}

TEST(AsyncExchangeContract, ATransferWithoutConfirmationEndsWithItsLastByte) {
  LoopbackPeer peer(kLoopback, [](PeerConnection& conn) {
    PeerConnection::Sleep(300);
    conn.ReadAtMost(1000);
    conn.ResetOnClose();
  });
  ASSERT_TRUE(peer.bound());
  ExchangeRequest r = Transfer(peer.port(), 20000);
  r.confirm_delivery = false;
  const auto start = std::chrono::steady_clock::now();
  const ExchangeResult result = Exchange({r}).front();
  EXPECT_EQ(result.status, ExchangeStatus::kOk) << result.error;
  // The peer sleeps for 300 ms before it reads, so a result within 250 ms cannot have waited for
  // its reset.
  EXPECT_LT(MsSince(start), 250);
}

// A small file's data: the device that read it as a request of its own closes the connection (or
// resets it) at once; one that takes it as the file keeps the connection until the PC closes.
TEST(AsyncExchangeContract, AFileThePeerClosesOrResetsOnIsNotConfirmed) {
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
      // An image's device closes once it has the whole image: that is a delivery.
      {PeerEnds::kCloses, false, ExchangeStatus::kOk},
  };
  for (const Case& c : cases) {
    // The trace number names the case: kCloses with close_refuses gives 11, without it 10, and
    // kResets gives 21.
    SCOPED_TRACE(static_cast<int>(c.peer) * 10 + int{c.close_refuses});
    LoopbackPeer peer(kLoopback, [&c](PeerConnection& conn) {
      // Taking all 12 bytes leaves nothing unread, so kCloses, which skips both branches below,
      // ends in a plain close.
      conn.ReadAtMost(12);
      if (c.peer == PeerEnds::kResets) conn.ResetOnClose();
      if (c.peer == PeerEnds::kKeepsOpen) conn.ReadAtMost(1, 1500);  // until the client goes
    });
    ASSERT_TRUE(peer.bound());
    ExchangeRequest r = Transfer(peer.port(), 12);
    r.settle_ms = 300;
    r.close_refuses = c.close_refuses;
    const ExchangeResult got = Exchange({r}).front();
    EXPECT_EQ(got.status, c.expected) << got.error;
    // The error text must be empty exactly when the expected status is kOk, so an unconfirmed file
    // has to carry a message.
    EXPECT_EQ(got.error.empty(), c.expected == ExchangeStatus::kOk) << got.error;
  }
}

}  // namespace
}  // namespace kvr
