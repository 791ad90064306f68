#pragma once
// An exchanger on virtual time for the fleet logic: every request is answered at once by a
// scripted peer and recorded with the virtual time at which it went out.

#include <functional>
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

  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests, int,
                                           const ExchangeTimeouts&,
                                           const ExchangeObserver& observer) override {
    std::vector<ExchangeResult> results;
    for (size_t i = 0; i < requests.size(); ++i) {
      // Peers and checks read the bytes in `data`.
      ExchangeRequest seen = requests[i];
      if (seen.shared_data) {
        seen.data.assign(seen.shared_data->begin(), seen.shared_data->end());
        seen.shared_data.reset();
      }
      sent.push_back({clock_.now_, Ipv4Text(seen.address), seen, requests[i].shared_data.get()});
      results.push_back(peer(seen));
      if (observer.on_progress && results.back().ok()) {
        observer.on_progress(i, seen.data.size());
      }
      if (observer.on_done) observer.on_done(i, results.back());
    }
    return results;
  }

  std::vector<Sent> sent;

 private:
  VirtualPauseClock& clock_;
};

inline ExchangeResult Reply(Bytes bytes) {
  return {ExchangeStatus::kOk, std::move(bytes), {}};
}
inline ExchangeResult Delivered() {
  return {ExchangeStatus::kOk, {}, {}};
}

}  // namespace kvr::testing
