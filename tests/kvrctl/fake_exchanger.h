#pragma once
// An exchanger on virtual time for the fleet logic: every request is answered by a scripted peer,
// at once or after the virtual time `latency_ms` gives it, and recorded with the virtual time at
// which it went out.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/text.h"
#include "runtime/async_exchange.h"

namespace kvr::testing {

class VirtualPauseClock : public PauseClock {
 public:
  int64_t NowMs() override { return now_; }
  void SleepMs(int ms) override { now_ += ms; }
  int64_t now_ = 0;
};

class FakeExchanger : public AsyncExchanger {
 public:
  struct Sent {
    int64_t at_ms;
    std::string address;
    ExchangeRequest request;       // with its bytes in `data`, however it held them
    const void* shared = nullptr;  // the shared bytes it was sent with, if any
  };
  explicit FakeExchanger(VirtualPauseClock& clock) : clock_(clock) {}

  // Answers a request; the default refuses every connection.
  std::function<ExchangeResult(const ExchangeRequest&)> peer = [](const ExchangeRequest&) {
    return ExchangeResult{ExchangeStatus::kRefused, {}, "connection refused"};
  };

  // How long a request takes from going out to its result (0: none).
  std::function<int(const ExchangeRequest&)> latency_ms = [](const ExchangeRequest&) { return 0; };

  // The requests run side by side: the call returns when the slowest has its result.
  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests, int,
                                           const ExchangeTimeouts&,
                                           const ExchangeObserver& observer) override {
    std::vector<ExchangeResult> results;
    int longest = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      const ExchangeRequest seen = Seen(requests[i]);
      sent.push_back({clock_.now_, Ipv4Text(seen.address), seen, requests[i].shared_data.get()});
      results.push_back(peer(seen));
      longest = std::max(longest, latency_ms(seen));
      if (observer.on_progress && results.back().ok()) {
        observer.on_progress(i, seen.data.size());
      }
      if (observer.on_done) observer.on_done(i, results.back());
    }
    clock_.now_ += longest;
    return results;
  }

  // Each request ends `latency_ms` after it went out, on its own; a wait for results moves the
  // virtual time on to the next one that ends (or to the end of the wait).
  std::unique_ptr<ExchangeStream> OpenStream(int, const ExchangeTimeouts&,
                                             ExchangeObserver observer) override {
    return std::make_unique<Stream>(*this, std::move(observer));
  }

  std::vector<Sent> sent;

 private:
  class Stream : public ExchangeStream {
   public:
    Stream(FakeExchanger& fake, ExchangeObserver observer)
        : fake_(fake), observer_(std::move(observer)) {}
    size_t Add(const ExchangeRequest& request) override {
      ExchangeRequest seen = Seen(request);
      fake_.sent.push_back(
          {fake_.clock_.now_, Ipv4Text(seen.address), seen, request.shared_data.get()});
      const int64_t ends_at = fake_.clock_.now_ + fake_.latency_ms(seen);
      under_way_.push_back({next_, ends_at, std::move(seen)});
      return next_++;
    }
    std::vector<std::pair<size_t, ExchangeResult>> Collect(int wait_ms) override {
      std::vector<std::pair<size_t, ExchangeResult>> out;
      if (under_way_.empty()) return out;
      int64_t first = INT64_MAX;
      for (const auto& u : under_way_) first = std::min(first, u.ends_at);
      VirtualPauseClock& clock = fake_.clock_;
      clock.now_ = std::max(clock.now_, std::min(first, clock.now_ + wait_ms));
      for (auto it = under_way_.begin(); it != under_way_.end();) {
        if (it->ends_at > clock.now_) {
          ++it;
          continue;
        }
        ExchangeResult r = fake_.peer(it->request);
        if (observer_.on_progress && r.ok()) {
          observer_.on_progress(it->ticket, it->request.data.size());
        }
        if (observer_.on_done) observer_.on_done(it->ticket, r);
        out.emplace_back(it->ticket, std::move(r));
        it = under_way_.erase(it);
      }
      return out;
    }
    size_t Pending() const override { return under_way_.size(); }

   private:
    struct UnderWay {
      size_t ticket;
      int64_t ends_at;
      ExchangeRequest request;
    };
    FakeExchanger& fake_;
    ExchangeObserver observer_;
    std::vector<UnderWay> under_way_;
    size_t next_ = 0;
  };

  // Peers and checks read the bytes in `data`, however the request held them.
  static ExchangeRequest Seen(const ExchangeRequest& request) {
    ExchangeRequest seen = request;
    if (seen.shared_data) {
      seen.data.assign(seen.shared_data->begin(), seen.shared_data->end());
      seen.shared_data.reset();
    }
    return seen;
  }

  VirtualPauseClock& clock_;
};

inline ExchangeResult Reply(Bytes bytes) {
  return {ExchangeStatus::kOk, std::move(bytes), {}};
}
inline ExchangeResult Delivered() {
  return {ExchangeStatus::kOk, {}, {}};
}

}  // namespace kvr::testing
