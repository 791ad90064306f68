#pragma once
// Many short device connections at once, multiplexed on the calling thread. Each request is one
// connection: connect, write, optionally wait for the reply, close. Raw transfers are the same
// with the data written in chunks and no reply. Every wait has a deadline.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kvr {

struct ExchangeRequest {
  uint32_t address = 0;  // host order
  uint16_t port = 13577;
  std::vector<uint8_t> data;
  // When set, the bytes sent instead of `data`: one immutable copy (a firmware image) shared by
  // every request that sends it, however many devices get it at once.
  std::shared_ptr<const std::vector<uint8_t>> shared_data;
  std::span<const uint8_t> payload() const {
    if (shared_data) return *shared_data;
    return data;
  }
  bool expect_reply = true;
  // Writes go out in pieces of at most this many bytes (0: as one piece).
  size_t chunk_size = 0;
  // The reply is complete as soon as this many bytes arrived (0: only after `settle_ms`).
  size_t complete_at = 0;
  // After the first reply bytes, how long further bytes are waited for.
  int settle_ms = 10;
  // Bytes beyond this are not kept.
  size_t max_reply = 1024;
  // For a request without reply: after the last byte the connection stays open until the peer
  // has acknowledged every byte (at most the reply time-out), then `settle_ms` longer or until
  // the peer closes; a reset meanwhile fails the write, so a transfer the peer cut is not taken
  // for a delivered one.
  bool confirm_delivery = false;
  // With `confirm_delivery`, the peer closing the connection before that time is over fails the
  // delivery as well, and a close or a reset then answers kNotConfirmed: a device that took the
  // data for a request of its own (another connection was taken as the file) rejects it so.
  bool close_refuses = false;
  // A connection not made within this many ms fails (0: the run's `connect_ms`, never longer).
  int connect_ms = 0;
};

struct ExchangeTimeouts {
  int connect_ms = 4000;
  // From the end of the write to the first reply byte; for writes, the longest stall of a send.
  int reply_ms = 3000;
};

enum class ExchangeStatus {
  kOk,             // sent (and, when a reply was expected, some reply bytes arrived)
  kRefused,        // the address answered that nothing listens on the port
  kConnectFailed,  // unreachable or not made in time
  kWriteFailed,
  kReplyTimeout,  // nothing arrived in time
  kReadFailed,    // the peer closed or reset before anything arrived
  kNotConfirmed,  // written, but the peer closed or reset instead of taking it (`close_refuses`)
};

struct ExchangeResult {
  ExchangeStatus status = ExchangeStatus::kConnectFailed;
  std::vector<uint8_t> reply;
  std::string error;  // one line, when status is not kOk
  // A delivery confirmed (`confirm_delivery`): how long before its result the peer had
  // acknowledged every byte, which is when it had the whole of the data.
  int acknowledged_ms_before = 0;
  bool ok() const { return status == ExchangeStatus::kOk; }
};

struct ExchangeObserver {
  // Bytes of request `index` written so far.
  std::function<void(size_t index, size_t bytes_written)> on_progress;
  // Request `index` has its result.
  std::function<void(size_t index, const ExchangeResult& result)> on_done;
};

// Exchanges that go on while the caller adds more and collects each result as it comes: for a
// caller whose requests come due one at a time (the next step of each of many device jobs), so
// that one slow connection holds up no other. Used from one thread; lives no longer than the
// exchanger that opened it. The observer's `index` is a request's ticket.
class ExchangeStream {
 public:
  virtual ~ExchangeStream() = default;
  // Starts `request` (once fewer than the stream's limit are open) and answers its ticket. The
  // request is read until its result is collected and must stay as it is until then.
  virtual size_t Add(const ExchangeRequest& request) = 0;
  // Waits up to `wait_ms` for results and answers those that came, with their tickets: at once
  // when some are there already, and none when nothing is under way.
  virtual std::vector<std::pair<size_t, ExchangeResult>> Collect(int wait_ms) = 0;
  // Requests added whose results were not collected yet.
  virtual size_t Pending() const = 0;
};

class AsyncExchanger {
 public:
  virtual ~AsyncExchanger() = default;
  // Runs every request, at most `concurrency` connections at a time, and answers one result per
  // request, in order. Returns when all are done.
  virtual std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests,
                                                   int concurrency,
                                                   const ExchangeTimeouts& timeouts,
                                                   const ExchangeObserver& observer = {}) = 0;

  // A raw transfer: `data` in chunks of `chunk_size` on one connection of its own, no reply.
  ExchangeResult SendRaw(uint32_t address, uint16_t port, std::vector<uint8_t> data,
                         size_t chunk_size, const ExchangeTimeouts& timeouts,
                         const ExchangeObserver& observer = {}) {
    ExchangeRequest r;
    r.address = address;
    r.port = port;
    r.data = std::move(data);
    r.expect_reply = false;
    r.chunk_size = chunk_size;
    return ExchangeMany({r}, 1, timeouts, observer).front();
  }

  // A stream of exchanges, at most `concurrency` connections at a time. This one runs the
  // requests added since the last Collect together through ExchangeMany, so they end together;
  // the exchangers over the system's sockets end each request on its own.
  virtual std::unique_ptr<ExchangeStream> OpenStream(int concurrency,
                                                     const ExchangeTimeouts& timeouts,
                                                     ExchangeObserver observer = {});
};

// OpenStream's batches.
class BatchedExchangeStream : public ExchangeStream {
 public:
  BatchedExchangeStream(AsyncExchanger& exchanger, int concurrency, ExchangeTimeouts timeouts,
                        ExchangeObserver observer)
      : exchanger_(exchanger),
        concurrency_(concurrency),
        timeouts_(timeouts),
        observer_(std::move(observer)) {}
  size_t Add(const ExchangeRequest& request) override {
    added_.push_back(&request);
    return next_ticket_++;
  }
  std::vector<std::pair<size_t, ExchangeResult>> Collect(int) override {
    std::vector<std::pair<size_t, ExchangeResult>> out;
    if (added_.empty()) return out;
    std::vector<ExchangeRequest> batch;
    batch.reserve(added_.size());
    for (const ExchangeRequest* r : added_) batch.push_back(*r);
    const size_t first = next_ticket_ - added_.size();
    added_.clear();
    ExchangeObserver inner;
    if (observer_.on_progress) {
      inner.on_progress = [&](size_t i, size_t bytes) { observer_.on_progress(first + i, bytes); };
    }
    if (observer_.on_done) {
      inner.on_done = [&](size_t i, const ExchangeResult& r) { observer_.on_done(first + i, r); };
    }
    std::vector<ExchangeResult> results =
        exchanger_.ExchangeMany(batch, concurrency_, timeouts_, inner);
    for (size_t i = 0; i < results.size(); ++i) out.emplace_back(first + i, std::move(results[i]));
    return out;
  }
  size_t Pending() const override { return added_.size(); }

 private:
  AsyncExchanger& exchanger_;
  int concurrency_;
  ExchangeTimeouts timeouts_;
  ExchangeObserver observer_;
  std::vector<const ExchangeRequest*> added_;
  size_t next_ticket_ = 0;
};

inline std::unique_ptr<ExchangeStream> AsyncExchanger::OpenStream(int concurrency,
                                                                  const ExchangeTimeouts& timeouts,
                                                                  ExchangeObserver observer) {
  return std::make_unique<BatchedExchangeStream>(*this, concurrency, timeouts, std::move(observer));
}

// Time for the fixed pauses between the steps of a device operation.
class PauseClock {
 public:
  virtual ~PauseClock() = default;
  virtual int64_t NowMs() = 0;  // monotonic
  virtual void SleepMs(int ms) = 0;
};

}  // namespace kvr
