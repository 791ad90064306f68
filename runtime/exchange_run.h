#pragma once
// The multiplexed exchange over the system's sockets, written once for every system: each request
// is one connection that goes through connecting, writing, then either awaiting and settling a
// reply or, for a transfer that asks for it, confirming its delivery, each phase with a deadline
// of its own.

#include <memory>
#include <vector>

#include "runtime/async_exchange.h"
#include "runtime/exchange_sockets.h"

namespace kvr {

// Runs `requests` as AsyncExchanger::ExchangeMany describes, at most `concurrency` connections at
// a time (and no more than one wait of `sockets` watches).
std::vector<ExchangeResult> RunExchanges(ExchangeSockets& sockets,
                                         const std::vector<ExchangeRequest>& requests,
                                         int concurrency, const ExchangeTimeouts& timeouts,
                                         const ExchangeObserver& observer);

// A stream (AsyncExchanger::OpenStream) over `sockets`, each request ending on its own.
std::unique_ptr<ExchangeStream> OpenSocketStream(std::unique_ptr<ExchangeSockets> sockets,
                                                 int concurrency, const ExchangeTimeouts& timeouts,
                                                 ExchangeObserver observer);

}  // namespace kvr
