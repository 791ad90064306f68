#pragma once
// The multiplexed exchanger on non-blocking sockets and poll(), and the system's monotonic clock.

#include "runtime/async_exchange.h"

namespace kvr {

class AsyncExchangerLinux : public AsyncExchanger {
 public:
  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests,
                                           int concurrency, const ExchangeTimeouts& timeouts,
                                           const ExchangeObserver& observer = {}) override;
  // Each request of the stream ends on its own.
  std::unique_ptr<ExchangeStream> OpenStream(int concurrency, const ExchangeTimeouts& timeouts,
                                             ExchangeObserver observer = {}) override;
};

class PauseClockLinux : public PauseClock {
 public:
  int64_t NowMs() override;
  void SleepMs(int ms) override;
};

}  // namespace kvr
