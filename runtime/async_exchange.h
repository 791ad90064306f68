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
  bool ok() const { return status == ExchangeStatus::kOk; }
};

struct ExchangeObserver {
  // Bytes of request `index` written so far.
  std::function<void(size_t index, size_t bytes_written)> on_progress;
  // Request `index` has its result.
  std::function<void(size_t index, const ExchangeResult& result)> on_done;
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
};

// Time for the fixed pauses between the steps of a device operation.
class PauseClock {
 public:
  virtual ~PauseClock() = default;
  virtual int64_t NowMs() = 0;  // monotonic
  virtual void SleepMs(int ms) = 0;
};

}  // namespace kvr
