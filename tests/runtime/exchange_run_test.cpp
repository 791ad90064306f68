// The exchange written once over the socket seam, against scripted sockets on virtual time: the
// deadline of each phase, and a delivery confirmed by acknowledgements, by the peer's close, or
// (where the system does not tell acknowledgements) by the settle time without a reset.

#include "runtime/exchange_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// What one connection's peer does, in virtual ms from the start of the run.
struct PeerPlan {
  int64_t connected_at = 0;  // kNever: the connect never completes
  bool refuses = false;
  std::string reply;  // sent at `reply_at`
  int64_t reply_at = kNever;
  int64_t ends_at = kNever;  // the peer closes, or with `resets` resets
  bool resets = false;
  int64_t acknowledged_at = 0;  // every byte acknowledged from then on; kNever: never
  bool tells_acknowledgements = true;
};

class FakeSockets : public ExchangeSockets {
 public:
  explicit FakeSockets(std::vector<PeerPlan> plans, size_t sockets = 100)
      : plans_(std::move(plans)), sockets_left_(sockets) {}

  SocketOutcome Open(ExchangeSocket* socket) override {
    if (sockets_left_ == 0) return {SocketCondition::kOutOfSockets, 0, 24};
    --sockets_left_;
    *socket = next_++;
    conns_[*socket].plan = plans_.at(static_cast<size_t>(*socket));
    max_open_ = std::max(max_open_, conns_.size());
    return {};
  }
  SocketOutcome Connect(ExchangeSocket socket, uint32_t, uint16_t) override {
    const PeerPlan& p = conns_.at(socket).plan;
    if (p.refuses) return {SocketCondition::kRefused, 0, 111};
    if (p.connected_at <= now_) return {};
    return {SocketCondition::kWouldBlock, 0, 115};
  }
  SocketOutcome Send(ExchangeSocket socket, const uint8_t*, size_t size) override {
    Conn& c = conns_.at(socket);
    if (c.plan.ends_at <= now_) return {SocketCondition::kFailed, 0, 104};
    c.sent += size;
    return {SocketCondition::kDone, size, 0};
  }
  SocketOutcome Receive(ExchangeSocket socket, uint8_t* buffer, size_t size) override {
    Conn& c = conns_.at(socket);
    if (c.plan.reply_at <= now_ && c.taken < c.plan.reply.size()) {
      const size_t n = std::min(size, c.plan.reply.size() - c.taken);
      std::copy_n(c.plan.reply.begin() + static_cast<std::ptrdiff_t>(c.taken), n, buffer);
      c.taken += n;
      return {SocketCondition::kDone, n, 0};
    }
    if (c.plan.ends_at <= now_) {
      return c.plan.resets ? SocketOutcome{SocketCondition::kFailed, 0, 104}
                           : SocketOutcome{SocketCondition::kClosed, 0, 0};
    }
    return {SocketCondition::kWouldBlock, 0, 11};
  }
  void Close(ExchangeSocket socket) override {
    conns_.erase(socket);
    ++sockets_left_;
  }
  SocketOutcome Wait(std::vector<SocketWait>& set, int timeout_ms) override {
    int64_t until = now_ + timeout_ms;
    for (const SocketWait& w : set) until = std::min(until, ReadyAt(w));
    now_ = std::max(now_, until);
    for (SocketWait& w : set) {
      w.ready = ReadyAt(w) <= now_;
      if (w.ready && w.what == SocketWait::For::kConnect) w.connected = {};
    }
    return {};
  }
  std::optional<size_t> Unacknowledged(ExchangeSocket socket) override {
    const Conn& c = conns_.at(socket);
    if (!c.plan.tells_acknowledgements) return std::nullopt;
    return c.plan.acknowledged_at <= now_ ? 0 : c.sent;
  }
  std::string ErrorText(int code) override { return "error " + std::to_string(code); }
  int64_t NowMs() override { return now_; }

  int64_t now() const { return now_; }
  size_t max_open() const { return max_open_; }

 private:
  struct Conn {
    PeerPlan plan;
    size_t sent = 0;
    size_t taken = 0;
  };
  int64_t ReadyAt(const SocketWait& w) const {
    const PeerPlan& p = conns_.at(w.socket).plan;
    switch (w.what) {
      case SocketWait::For::kConnect:
        return p.connected_at;
      case SocketWait::For::kWrite:
        return now_;
      case SocketWait::For::kRead: {
        const bool pending = conns_.at(w.socket).taken < p.reply.size();
        return std::min(pending ? p.reply_at : kNever, p.ends_at);
      }
    }
    return kNever;
  }

  std::vector<PeerPlan> plans_;
  std::map<ExchangeSocket, Conn> conns_;
  ExchangeSocket next_ = 0;
  size_t sockets_left_;
  int64_t now_ = 0;
  size_t max_open_ = 0;
};

ExchangeTimeouts Timeouts() {
  ExchangeTimeouts t;
  t.connect_ms = 4000;
  t.reply_ms = 3000;
  return t;
}

ExchangeRequest Query() {
  ExchangeRequest r;
  r.data = {1, 2, 3};
  r.settle_ms = 10;
  return r;
}

ExchangeRequest Upload() {
  ExchangeRequest r;
  r.data.assign(5000, 7);
  r.chunk_size = 1024;
  r.expect_reply = false;
  r.confirm_delivery = true;
  r.settle_ms = 300;
  return r;
}

struct Outcome {
  ExchangeStatus status;
  std::string error;
  int64_t at;  // virtual ms at which the run ended
};

Outcome RunOne(const ExchangeRequest& request, const PeerPlan& plan) {
  FakeSockets sockets({plan});
  const ExchangeResult r = RunExchanges(sockets, {request}, 1, Timeouts(), {}).front();
  return {r.status, r.error, sockets.now()};
}

TEST(ExchangeRun, EachPhaseEndsAtItsOwnDeadline) {
  struct Case {
    const char* name;
    PeerPlan plan;
    ExchangeStatus status;
    std::string error;
    int64_t at;
  };
  PeerPlan hangs;
  hangs.connected_at = kNever;
  PeerPlan refuses;
  refuses.refuses = true;
  PeerPlan silent;
  PeerPlan answers;
  answers.reply = "reply";
  answers.reply_at = 40;
  PeerPlan closes;
  closes.ends_at = 40;
  PeerPlan late_connect;
  late_connect.connected_at = 3999;
  const Case cases[] = {
      {"connect hangs", hangs, ExchangeStatus::kConnectFailed, "no connection within 4000 ms",
       4000},
      {"refused", refuses, ExchangeStatus::kRefused, "error 111", 0},
      {"silent", silent, ExchangeStatus::kReplyTimeout, "no reply within 3000 ms", 3000},
      {"answers, then settles", answers, ExchangeStatus::kOk, "", 50},
      {"closes unanswered", closes, ExchangeStatus::kReadFailed, "connection closed by the device",
       40},
      {"connect just in time", late_connect, ExchangeStatus::kReplyTimeout,
       "no reply within 3000 ms", 6999},
  };
  for (const Case& c : cases) {
    const Outcome o = RunOne(Query(), c.plan);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.error;
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.at, c.at) << c.name;
  }
}

TEST(ExchangeRun, ADeliveryIsConfirmedOnlyByWhatThePeerShows) {
  struct Case {
    const char* name;
    PeerPlan plan;
    ExchangeStatus status;
    std::string error;
    int64_t at;
  };
  PeerPlan acknowledges;  // at once, then stays open: the settle time
  PeerPlan acknowledges_late;
  acknowledges_late.acknowledged_at = 1000;
  PeerPlan never;
  never.acknowledged_at = kNever;
  PeerPlan takes_and_closes;
  takes_and_closes.acknowledged_at = 100;
  takes_and_closes.ends_at = 150;
  PeerPlan closes_short;
  closes_short.acknowledged_at = kNever;
  closes_short.ends_at = 150;
  PeerPlan resets;
  resets.acknowledged_at = kNever;
  resets.ends_at = 150;
  resets.resets = true;
  // Where the system does not tell acknowledgements: a reset within the settle time still fails
  // the transfer; otherwise the peer's close or the settle time ends it well.
  PeerPlan untold_resets = resets;
  untold_resets.tells_acknowledgements = false;
  PeerPlan untold_closes = closes_short;
  untold_closes.tells_acknowledgements = false;
  PeerPlan untold_silent;
  untold_silent.tells_acknowledgements = false;
  const Case cases[] = {
      // Acknowledgements wake no wait: they are looked for every 5 ms.
      {"acknowledged", acknowledges, ExchangeStatus::kOk, "", 305},
      {"acknowledged late", acknowledges_late, ExchangeStatus::kOk, "", 1300},
      {"never acknowledged", never, ExchangeStatus::kWriteFailed,
       "the device took not every byte within 3000 ms", 3000},
      {"taken, closed", takes_and_closes, ExchangeStatus::kOk, "", 150},
      {"closed short", closes_short, ExchangeStatus::kWriteFailed,
       "the device closed the connection before it took every byte", 150},
      {"reset", resets, ExchangeStatus::kWriteFailed, "error 104", 150},
      {"untold, reset", untold_resets, ExchangeStatus::kWriteFailed, "error 104", 150},
      {"untold, closed", untold_closes, ExchangeStatus::kOk, "", 150},
      {"untold, silent", untold_silent, ExchangeStatus::kOk, "", 305},
  };
  for (const Case& c : cases) {
    const Outcome o = RunOne(Upload(), c.plan);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.error;
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.at, c.at) << c.name;
  }
  // Without confirmation the last byte ends it, whatever the peer does next.
  ExchangeRequest unconfirmed = Upload();
  unconfirmed.confirm_delivery = false;
  const Outcome o = RunOne(unconfirmed, resets);
  EXPECT_EQ(o.status, ExchangeStatus::kOk) << o.error;
  EXPECT_EQ(o.at, 0);
}

// A confirmed delivery tells how long before its result the peer had every byte.
TEST(ExchangeRun, ADeliveryTellsWhenThePeerHadEveryByte) {
  struct Case {
    const char* name;
    int64_t acknowledged_at;
    int64_t ends_at;
    int64_t at;
    int acknowledged_ms_before;
  };
  for (const Case& c : {Case{"kept open for the settle time", 10, kNever, 310, 300},
                        Case{"closed by the peer after taking it", 10, 100, 100, 90}}) {
    PeerPlan plan;
    plan.acknowledged_at = c.acknowledged_at;
    plan.ends_at = c.ends_at;
    FakeSockets sockets({plan});
    const ExchangeResult r = RunExchanges(sockets, {Upload()}, 1, Timeouts(), {}).front();
    EXPECT_EQ(r.status, ExchangeStatus::kOk) << c.name << ": " << r.error;
    EXPECT_EQ(sockets.now(), c.at) << c.name;
    EXPECT_EQ(r.acknowledged_ms_before, c.acknowledged_ms_before) << c.name;
  }
}

TEST(ExchangeRun, RequestsWaitForASocketWhenTheSystemHasNoneToSpare) {
  std::vector<PeerPlan> plans(5);
  for (PeerPlan& p : plans) {
    p.reply = "ok";
    p.reply_at = 20;
  }
  FakeSockets sockets(plans, 2);
  const std::vector<ExchangeRequest> requests(5, Query());
  std::vector<size_t> done;
  ExchangeObserver observer;
  observer.on_done = [&](size_t index, const ExchangeResult&) { done.push_back(index); };
  const auto results = RunExchanges(sockets, requests, 4, Timeouts(), observer);
  ASSERT_EQ(results.size(), 5u);
  for (const ExchangeResult& r : results) {
    EXPECT_EQ(r.status, ExchangeStatus::kOk) << r.error;
    EXPECT_EQ(std::string(r.reply.begin(), r.reply.end()), "ok");
  }
  EXPECT_EQ(sockets.max_open(), 2u);
  EXPECT_EQ(done.size(), 5u);
}

TEST(ExchangeRun, ARequestsOwnConnectTimeHoldsButNeverBeyondTheRuns) {
  PeerPlan hangs;
  hangs.connected_at = kNever;
  struct Case {
    int connect_ms;
    std::string error;
    int64_t at;
  };
  for (const Case& c : {Case{500, "no connection within 500 ms", 500},
                        Case{0, "no connection within 4000 ms", 4000},
                        Case{9000, "no connection within 4000 ms", 4000}}) {
    ExchangeRequest r = Query();
    r.connect_ms = c.connect_ms;
    const Outcome o = RunOne(r, hangs);
    EXPECT_EQ(o.status, ExchangeStatus::kConnectFailed) << c.connect_ms;
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.at, c.at);
  }
}

// A stream answers each request when it ends: a slow one holds up neither the quick ones beside
// it nor those added while it goes on.
TEST(ExchangeRun, AStreamAnswersEachRequestWhenItEnds) {
  std::vector<PeerPlan> plans(3);
  plans[0].reply = "slow";
  plans[0].reply_at = 2000;
  plans[1].reply = "quick";
  plans[1].reply_at = 40;
  plans[2].reply = "later";
  plans[2].reply_at = 100;
  auto owned = std::make_unique<FakeSockets>(plans);
  FakeSockets& sockets = *owned;
  std::vector<size_t> progress;
  ExchangeObserver observer;
  observer.on_progress = [&](size_t ticket, size_t) { progress.push_back(ticket); };
  const auto stream = OpenSocketStream(std::move(owned), 8, Timeouts(), observer);
  const ExchangeRequest slow = Query(), quick = Query(), later = Query();
  const size_t slow_ticket = stream->Add(slow);
  const size_t quick_ticket = stream->Add(quick);
  EXPECT_EQ(stream->Pending(), 2u);

  auto text = [](const ExchangeResult& r) { return std::string(r.reply.begin(), r.reply.end()); };
  auto first = stream->Collect(10000);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, quick_ticket);
  EXPECT_EQ(text(first[0].second), "quick");
  EXPECT_EQ(sockets.now(), 50);  // its reply and the settle time

  const size_t later_ticket = stream->Add(later);
  auto second = stream->Collect(10000);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].first, later_ticket);
  EXPECT_EQ(text(second[0].second), "later");
  EXPECT_EQ(sockets.now(), 110);

  // A wait that ends first answers nothing and lasts as long as asked.
  EXPECT_TRUE(stream->Collect(500).empty());
  EXPECT_EQ(sockets.now(), 610);
  auto third = stream->Collect(10000);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].first, slow_ticket);
  EXPECT_EQ(text(third[0].second), "slow");
  EXPECT_EQ(sockets.now(), 2010);
  EXPECT_EQ(stream->Pending(), 0u);
  EXPECT_TRUE(stream->Collect(10000).empty());
  EXPECT_EQ(sockets.now(), 2010) << "nothing under way: no wait";
  EXPECT_EQ(progress, (std::vector<size_t>{slow_ticket, quick_ticket, later_ticket}));
}

}  // namespace
}  // namespace kvr
