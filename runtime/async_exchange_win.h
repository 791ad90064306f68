#pragma once
// The multiplexed exchanger on non-blocking Winsock sockets and select(), and the system's
// monotonic clock, for Windows.

#include "runtime/async_exchange.h"

namespace kvr {

class AsyncExchangerWin : public AsyncExchanger {
 public:
  // Starts Winsock for the lifetime of the exchanger.
  AsyncExchangerWin();
  ~AsyncExchangerWin() override;
  AsyncExchangerWin(const AsyncExchangerWin&) = delete;
  AsyncExchangerWin& operator=(const AsyncExchangerWin&) = delete;

  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests,
                                           int concurrency, const ExchangeTimeouts& timeouts,
                                           const ExchangeObserver& observer = {}) override;
  // Each request of the stream ends on its own.
  std::unique_ptr<ExchangeStream> OpenStream(int concurrency, const ExchangeTimeouts& timeouts,
                                             ExchangeObserver observer = {}) override;

 private:
  bool started_ = false;
};

class PauseClockWin : public PauseClock {
 public:
  int64_t NowMs() override;
  void SleepMs(int ms) override;
};

}  // namespace kvr
