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
  bool acknowledged = false;  // kDelivering: the peer acknowledged every byte
};

// One call of RunExchanges: the requests waiting, the connections open, the results.
class ExchangeRun {
 public:
  ExchangeRun(ExchangeSockets& sockets, const std::vector<ExchangeRequest>& requests,
              const ExchangeTimeouts& timeouts, const ExchangeObserver& observer)
      : sockets_(sockets),
        requests_(requests),
        timeouts_(timeouts),
        observer_(observer),
        results_(requests.size()) {
    for (size_t i = 0; i < requests.size(); ++i) waiting_.push_back(i);
  }

  std::vector<ExchangeResult> Run(size_t limit) {
    std::vector<SocketWait> set;
    while (!waiting_.empty() || !active_.empty()) {
      while (!waiting_.empty() && active_.size() < limit) {
        if (!Start(waiting_.front())) break;
        waiting_.pop_front();
      }
      // Requests that finished while starting leave closed slots behind.
      DropFinished();
      if (active_.empty()) continue;
      const int wait = WaitSet(set);
      const SocketOutcome waited = sockets_.Wait(set, wait);
      if (waited.condition == SocketCondition::kFailed) {
        const std::string why = sockets_.ErrorText(waited.code);
        for (Slot& s : active_) Finish(s, ExchangeStatus::kConnectFailed, why);
        active_.clear();
        continue;
      }
      const int64_t now = sockets_.NowMs();
      for (size_t i = 0; i < active_.size(); ++i) {
        Slot& s = active_[i];
        if (set[i].ready) {
          Advance(s, set[i], now);
          if (s.socket == kNoExchangeSocket) continue;
        } else if (s.phase == Phase::kDelivering) {
          CheckDelivery(s, false);
        }
        if (sockets_.NowMs() >= s.deadline) Expire(s);
      }
      DropFinished();
    }
    return std::move(results_);
  }

 private:
  void Finish(Slot& slot, ExchangeStatus status, std::string error) {
    if (slot.socket != kNoExchangeSocket) sockets_.Close(slot.socket);
    slot.socket = kNoExchangeSocket;
    ExchangeResult& r = results_[slot.index];
    r.status = status;
    r.error = std::move(error);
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
    const ExchangeRequest& req = requests_[index];
    Slot slot;
    slot.index = index;
    const SocketOutcome opened = sockets_.Open(&slot.socket);
    if (opened.condition != SocketCondition::kDone) {
      slot.socket = kNoExchangeSocket;
      if (opened.condition == SocketCondition::kOutOfSockets && !active_.empty()) return false;
      Finish(slot, ExchangeStatus::kConnectFailed, sockets_.ErrorText(opened.code));
      return true;
    }
    slot.deadline = sockets_.NowMs() + timeouts_.connect_ms;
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
    const ExchangeRequest& req = requests_[slot.index];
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
    const ExchangeRequest& req = requests_[slot.index];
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
    const ExchangeRequest& req = requests_[slot.index];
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
      slot.deadline = sockets_.NowMs() + req.settle_ms;
    }
  }

  // The connection's deadline has passed: how that ends it depends on its phase.
  void Expire(Slot& s) {
    switch (s.phase) {
      case Phase::kConnecting:
        Finish(s, ExchangeStatus::kConnectFailed,
               "no connection within " + std::to_string(timeouts_.connect_ms) + " ms");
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

  ExchangeSockets& sockets_;
  const std::vector<ExchangeRequest>& requests_;
  const ExchangeTimeouts& timeouts_;
  const ExchangeObserver& observer_;
  std::vector<ExchangeResult> results_;
  std::deque<size_t> waiting_;
  std::vector<Slot> active_;
};

}  // namespace

std::vector<ExchangeResult> RunExchanges(ExchangeSockets& sockets,
                                         const std::vector<ExchangeRequest>& requests,
                                         int concurrency, const ExchangeTimeouts& timeouts,
                                         const ExchangeObserver& observer) {
  const size_t limit = std::min(static_cast<size_t>(std::max(concurrency, 1)),
                                std::max<size_t>(sockets.MaxWaitSet(), 1));
  return ExchangeRun(sockets, requests, timeouts, observer).Run(limit);
}

}  // namespace kvr
