#include "runtime/exchange_run.h"

#include <algorithm>
#include <deque>
#include <string>

namespace kvr {

namespace {

constexpr char kClosedByDevice[] = "connection closed by the device";

// While a delivery waits for acknowledgements, which wake no wait, it looks again this often.
constexpr int64_t kAcknowledgementPollMs = 5;
// The longest single wait, so that a clock step cannot stall a run.
constexpr int64_t kLongestWaitMs = 1000;

enum class Phase { kConnecting, kWriting, kAwaitingReply, kSettling, kDelivering };

struct Slot {
  size_t index = 0;
  ExchangeSocket socket = kNoExchangeSocket;
  Phase phase = Phase::kConnecting;
  int64_t deadline = 0;
  size_t written = 0;
  bool acknowledged = false;    // kDelivering: the peer acknowledged every byte...
  int64_t acknowledged_at = 0;  // ...since then
};

// The requests waiting, the connections open and the results, of one ExchangeMany or of one
// stream: requests are added as they come and the run goes on in turns.
class ExchangeRun {
 public:
  ExchangeRun(ExchangeSockets& sockets, const ExchangeTimeouts& timeouts,
              const ExchangeObserver& observer, size_t limit)
      : sockets_(sockets), timeouts_(timeouts), observer_(observer), limit_(limit) {}

  // `request` is read until its result is taken.
  size_t Add(const ExchangeRequest& request) {
    requests_.push_back(&request);
    results_.emplace_back();
    waiting_.push_back(requests_.size() - 1);
    return requests_.size() - 1;
  }

  bool Busy() const { return !waiting_.empty() || !active_.empty(); }

  // One turn: starts what may start, waits up to `max_wait_ms` for the open connections and moves
  // each on.
  void Turn(int64_t max_wait_ms) {
    while (!waiting_.empty() && active_.size() < limit_) {
      if (!Start(waiting_.front())) break;
      waiting_.pop_front();
    }
    // Requests that finished while starting leave closed slots behind.
    DropFinished();
    if (active_.empty()) return;
    const int wait =
        static_cast<int>(std::min<int64_t>(WaitSet(set_), std::max<int64_t>(max_wait_ms, 0)));
    const SocketOutcome waited = sockets_.Wait(set_, wait);
    if (waited.condition == SocketCondition::kFailed) {
      const std::string why = sockets_.ErrorText(waited.code);
      for (Slot& s : active_) Finish(s, ExchangeStatus::kConnectFailed, why);
      active_.clear();
      return;
    }
    const int64_t now = sockets_.NowMs();
    for (size_t i = 0; i < active_.size(); ++i) {
      Slot& s = active_[i];
      if (set_[i].ready) {
        Advance(s, set_[i], now);
        if (s.socket == kNoExchangeSocket) continue;
      } else if (s.phase == Phase::kDelivering) {
        CheckDelivery(s, false);
      }
      if (sockets_.NowMs() >= s.deadline) Expire(s);
    }
    DropFinished();
  }

  // Every request to its end; the results in order.
  std::vector<ExchangeResult> RunAll() {
    while (Busy()) Turn(kLongestWaitMs);
    return std::move(results_);
  }

  // The requests that ended since the last call, with their results; their requests are no longer
  // read.
  std::vector<std::pair<size_t, ExchangeResult>> TakeFinished() {
    std::vector<std::pair<size_t, ExchangeResult>> out;
    for (size_t i : finished_) {
      requests_[i] = nullptr;
      out.emplace_back(i, std::move(results_[i]));
      results_[i] = {};
    }
    finished_.clear();
    return out;
  }
  bool AnyFinished() const { return !finished_.empty(); }

 private:
  void Finish(Slot& slot, ExchangeStatus status, std::string error) {
    if (slot.socket != kNoExchangeSocket) sockets_.Close(slot.socket);
    slot.socket = kNoExchangeSocket;
    ExchangeResult& r = results_[slot.index];
    r.status = status;
    r.error = std::move(error);
    if (status == ExchangeStatus::kOk && slot.phase == Phase::kDelivering && slot.acknowledged) {
      r.acknowledged_ms_before = static_cast<int>(sockets_.NowMs() - slot.acknowledged_at);
    }
    finished_.push_back(slot.index);
    if (observer_.on_done) observer_.on_done(slot.index, r);
  }

  // A connect that did not stand.
  void ConnectFailed(Slot& slot, const SocketOutcome& outcome) {
    Finish(slot,
           outcome.condition == SocketCondition::kRefused ? ExchangeStatus::kRefused
                                                          : ExchangeStatus::kConnectFailed,
           sockets_.ErrorText(outcome.code));
  }

  void DropFinished() {
    active_.erase(std::remove_if(active_.begin(), active_.end(),
                                 [](const Slot& s) { return s.socket == kNoExchangeSocket; }),
                  active_.end());
  }

  // Starts the next waiting request; false when the system has no socket to spare right now.
  bool Start(size_t index) {
    const ExchangeRequest& req = *requests_[index];
    Slot slot;
    slot.index = index;
    const SocketOutcome opened = sockets_.Open(&slot.socket);
    if (opened.condition != SocketCondition::kDone) {
      slot.socket = kNoExchangeSocket;
      if (opened.condition == SocketCondition::kOutOfSockets && !active_.empty()) return false;
      Finish(slot, ExchangeStatus::kConnectFailed, sockets_.ErrorText(opened.code));
      return true;
    }
    slot.deadline = sockets_.NowMs() + ConnectMs(req);
    const SocketOutcome connected = sockets_.Connect(slot.socket, req.address, req.port);
    if (connected.condition == SocketCondition::kDone) {
      slot.phase = Phase::kWriting;
      slot.deadline = sockets_.NowMs() + timeouts_.reply_ms;
    } else if (connected.condition != SocketCondition::kWouldBlock) {
      ConnectFailed(slot, connected);
      return true;
    }
    active_.push_back(slot);
    return true;
  }

  // What to wait for on each open connection; answers how long the wait may last.
  int WaitSet(std::vector<SocketWait>& set) const {
    set.assign(active_.size(), SocketWait{});
    const int64_t now = sockets_.NowMs();
    int64_t next_deadline = active_.front().deadline;
    for (size_t i = 0; i < active_.size(); ++i) {
      const Slot& s = active_[i];
      set[i].socket = s.socket;
      set[i].what = s.phase == Phase::kConnecting ? SocketWait::For::kConnect
                    : s.phase == Phase::kWriting  ? SocketWait::For::kWrite
                                                  : SocketWait::For::kRead;
      next_deadline = std::min(next_deadline, s.deadline);
      if (s.phase == Phase::kDelivering && !s.acknowledged) {
        next_deadline = std::min(next_deadline, now + kAcknowledgementPollMs);
      }
    }
    return static_cast<int>(std::clamp<int64_t>(next_deadline - now, 0, kLongestWaitMs));
  }

  // The connection is ready: on with its phase.
  void Advance(Slot& s, const SocketWait& waited, int64_t now) {
    switch (s.phase) {
      case Phase::kConnecting:
        if (waited.connected.condition != SocketCondition::kDone) {
          ConnectFailed(s, waited.connected);
          return;
        }
        s.phase = Phase::kWriting;
        s.deadline = now + timeouts_.reply_ms;
        WriteSome(s);
        return;
      case Phase::kWriting:
        WriteSome(s);
        return;
      case Phase::kDelivering:
        CheckDelivery(s, true);
        return;
      case Phase::kAwaitingReply:
      case Phase::kSettling:
        ReadSome(s);
        return;
    }
  }

  // Writes what the socket takes; moves on once everything is out.
  void WriteSome(Slot& slot) {
    const ExchangeRequest& req = *requests_[slot.index];
    const std::span<const uint8_t> data = req.payload();
    const size_t piece = req.chunk_size == 0 ? data.size() : req.chunk_size;
    while (slot.written < data.size()) {
      const size_t n = std::min(piece, data.size() - slot.written);
      const SocketOutcome sent = sockets_.Send(slot.socket, data.data() + slot.written, n);
      if (sent.condition == SocketCondition::kWouldBlock) return;
      if (sent.condition != SocketCondition::kDone) {
        Finish(slot, ExchangeStatus::kWriteFailed, sockets_.ErrorText(sent.code));
        return;
      }
      slot.written += sent.bytes;
      slot.deadline = sockets_.NowMs() + timeouts_.reply_ms;
      if (observer_.on_progress) observer_.on_progress(slot.index, slot.written);
    }
    if (!req.expect_reply) {
      if (!req.confirm_delivery) {
        Finish(slot, ExchangeStatus::kOk, {});
        return;
      }
      slot.phase = Phase::kDelivering;
      slot.deadline = sockets_.NowMs() + timeouts_.reply_ms;
      return;
    }
    slot.phase = Phase::kAwaitingReply;
    slot.deadline = sockets_.NowMs() + timeouts_.reply_ms;
  }

  void ReadSome(Slot& slot) {
    const ExchangeRequest& req = *requests_[slot.index];
    ExchangeResult& r = results_[slot.index];
    uint8_t buf[2048];
    for (;;) {
      const SocketOutcome got = sockets_.Receive(slot.socket, buf, sizeof buf);
      if (got.condition == SocketCondition::kDone) {
        const size_t room = req.max_reply > r.reply.size() ? req.max_reply - r.reply.size() : 0;
        r.reply.insert(r.reply.end(), buf, buf + std::min(room, got.bytes));
        if (slot.phase == Phase::kAwaitingReply) {
          slot.phase = Phase::kSettling;
          slot.deadline = sockets_.NowMs() + req.settle_ms;
        }
        if ((req.complete_at > 0 && r.reply.size() >= req.complete_at) ||
            r.reply.size() >= req.max_reply) {
          Finish(slot, ExchangeStatus::kOk, {});
          return;
        }
        continue;
      }
      if (got.condition == SocketCondition::kWouldBlock) return;
      // Closed or reset: what came before it is the reply.
      if (!r.reply.empty()) {
        Finish(slot, ExchangeStatus::kOk, {});
      } else {
        Finish(slot, ExchangeStatus::kReadFailed,
               got.condition == SocketCondition::kClosed ? kClosedByDevice
                                                         : sockets_.ErrorText(got.code));
      }
      return;
    }
  }

  // A delivery being confirmed: the peer's close ends it well, a reset or an error badly. Where
  // the system does not tell what the peer acknowledged, every byte counts as acknowledged once
  // sent, and the settle time is what remains for a reset to show.
  void CheckDelivery(Slot& slot, bool readable) {
    const ExchangeRequest& req = *requests_[slot.index];
    if (readable) {
      uint8_t buf[512];
      for (;;) {
        const SocketOutcome got = sockets_.Receive(slot.socket, buf, sizeof buf);
        if (got.condition == SocketCondition::kDone) continue;  // nothing is expected; dropped
        if (got.condition == SocketCondition::kWouldBlock) break;
        if (got.condition == SocketCondition::kClosed) {
          if (req.close_refuses) {
            Finish(slot, ExchangeStatus::kNotConfirmed,
                   "the device closed the connection instead of taking the data");
          } else if (sockets_.Unacknowledged(slot.socket).value_or(0) == 0) {
            Finish(slot, ExchangeStatus::kOk, {});
          } else {
            Finish(slot, ExchangeStatus::kWriteFailed,
                   "the device closed the connection before it took every byte");
          }
          return;
        }
        Finish(slot,
               req.close_refuses ? ExchangeStatus::kNotConfirmed : ExchangeStatus::kWriteFailed,
               sockets_.ErrorText(got.code));
        return;
      }
    }
    if (!slot.acknowledged && sockets_.Unacknowledged(slot.socket).value_or(0) == 0) {
      slot.acknowledged = true;
      slot.acknowledged_at = sockets_.NowMs();
      slot.deadline = sockets_.NowMs() + req.settle_ms;
    }
  }

  // The connection's deadline has passed: how that ends it depends on its phase.
  void Expire(Slot& s) {
    switch (s.phase) {
      case Phase::kConnecting:
        Finish(s, ExchangeStatus::kConnectFailed,
               "no connection within " + std::to_string(ConnectMs(*requests_[s.index])) + " ms");
        break;
      case Phase::kWriting:
        Finish(s, ExchangeStatus::kWriteFailed,
               "send stalled for " + std::to_string(timeouts_.reply_ms) + " ms");
        break;
      case Phase::kAwaitingReply:
        Finish(s, ExchangeStatus::kReplyTimeout,
               "no reply within " + std::to_string(timeouts_.reply_ms) + " ms");
        break;
      case Phase::kSettling:
        Finish(s, ExchangeStatus::kOk, {});
        break;
      case Phase::kDelivering:
        if (s.acknowledged) {
          Finish(s, ExchangeStatus::kOk, {});
        } else {
          Finish(s, ExchangeStatus::kWriteFailed,
                 "the device took not every byte within " + std::to_string(timeouts_.reply_ms) +
                     " ms");
        }
        break;
    }
  }

  int ConnectMs(const ExchangeRequest& req) const {
    return req.connect_ms > 0 ? std::min(req.connect_ms, timeouts_.connect_ms)
                              : timeouts_.connect_ms;
  }

  ExchangeSockets& sockets_;
  const ExchangeTimeouts& timeouts_;
  const ExchangeObserver& observer_;
  size_t limit_;
  std::vector<const ExchangeRequest*> requests_;  // by index; null once its result is taken
  std::vector<ExchangeResult> results_;
  std::vector<size_t> finished_;  // ended, not taken yet
  std::deque<size_t> waiting_;
  std::vector<Slot> active_;
  std::vector<SocketWait> set_;
};

// A stream over one set of sockets: each Collect runs turns until a result is there or the wait
// is over.
class SocketExchangeStream : public ExchangeStream {
 public:
  SocketExchangeStream(std::unique_ptr<ExchangeSockets> sockets, size_t limit,
                       ExchangeTimeouts timeouts, ExchangeObserver observer)
      : sockets_(std::move(sockets)),
        timeouts_(timeouts),
        observer_(std::move(observer)),
        run_(*sockets_, timeouts_, observer_, limit) {}

  size_t Add(const ExchangeRequest& request) override {
    ++pending_;
    return run_.Add(request);
  }

  std::vector<std::pair<size_t, ExchangeResult>> Collect(int wait_ms) override {
    const int64_t deadline = sockets_->NowMs() + std::max(wait_ms, 0);
    while (!run_.AnyFinished() && run_.Busy()) {
      run_.Turn(deadline - sockets_->NowMs());
      if (sockets_->NowMs() >= deadline) break;
    }
    auto out = run_.TakeFinished();
    pending_ -= out.size();
    return out;
  }

  size_t Pending() const override { return pending_; }

 private:
  std::unique_ptr<ExchangeSockets> sockets_;
  ExchangeTimeouts timeouts_;
  ExchangeObserver observer_;
  ExchangeRun run_;
  size_t pending_ = 0;
};

size_t WaitLimit(const ExchangeSockets& sockets, int concurrency) {
  return std::min(static_cast<size_t>(std::max(concurrency, 1)),
                  std::max<size_t>(sockets.MaxWaitSet(), 1));
}

}  // namespace

std::vector<ExchangeResult> RunExchanges(ExchangeSockets& sockets,
                                         const std::vector<ExchangeRequest>& requests,
                                         int concurrency, const ExchangeTimeouts& timeouts,
                                         const ExchangeObserver& observer) {
  ExchangeRun run(sockets, timeouts, observer, WaitLimit(sockets, concurrency));
  for (const ExchangeRequest& r : requests) run.Add(r);
  return run.RunAll();
}

std::unique_ptr<ExchangeStream> OpenSocketStream(std::unique_ptr<ExchangeSockets> sockets,
                                                 int concurrency, const ExchangeTimeouts& timeouts,
                                                 ExchangeObserver observer) {
  const size_t limit = WaitLimit(*sockets, concurrency);
  return std::make_unique<SocketExchangeStream>(std::move(sockets), limit, timeouts,
                                                std::move(observer));
}

}  // namespace kvr
