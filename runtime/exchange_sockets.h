#pragma once
// What the multiplexed exchanger needs from the system's sockets: non-blocking TCP connections, a
// wait over many of them, how much of what was sent the peer has not acknowledged, the text of an
// error, and a monotonic clock. Each system's exchanger file fills it (async_exchange_linux.cpp,
// async_exchange_win.cpp); the exchange itself (exchange_run.h) is written once over it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr {

// A socket; kNoExchangeSocket when there is none. Wide enough for a Winsock SOCKET.
using ExchangeSocket = std::intptr_t;
inline constexpr ExchangeSocket kNoExchangeSocket = -1;

enum class SocketCondition {
  kDone,          // done (a connect: made at once); `bytes` tells how many were moved
  kWouldBlock,    // try again when the wait says so (a connect: under way)
  kRefused,       // nothing listens on the port
  kOutOfSockets,  // no descriptor to spare right now
  kClosed,        // a receive: the peer closed its side
  kFailed,        // any other error; `code` names it
};

struct SocketOutcome {
  SocketCondition condition = SocketCondition::kDone;
  size_t bytes = 0;
  int code = 0;  // the system's error code, for ErrorText
};

// One connection to watch: a connect under way and a send that found no room wait to be
// writable, the rest to be readable (a hang-up or an error counts as readable: a receive tells
// which).
struct SocketWait {
  enum class For { kConnect, kWrite, kRead };
  ExchangeSocket socket = kNoExchangeSocket;
  For what = For::kRead;
  bool ready = false;  // filled by Wait
  // Filled by Wait for a ready connect: how it ended (kDone when the connection stands).
  SocketOutcome connected;
};

class ExchangeSockets {
 public:
  virtual ~ExchangeSockets() = default;
  // A non-blocking TCP socket with Nagle off, in `*socket`.
  virtual SocketOutcome Open(ExchangeSocket* socket) = 0;
  virtual SocketOutcome Connect(ExchangeSocket socket, uint32_t address, uint16_t port) = 0;
  virtual SocketOutcome Send(ExchangeSocket socket, const uint8_t* data, size_t size) = 0;
  virtual SocketOutcome Receive(ExchangeSocket socket, uint8_t* buffer, size_t size) = 0;
  virtual void Close(ExchangeSocket socket) = 0;
  // Waits up to `timeout_ms` until one of `set` is ready; kFailed when the wait itself failed.
  virtual SocketOutcome Wait(std::vector<SocketWait>& set, int timeout_ms) = 0;
  // Bytes sent that the peer has not acknowledged yet; nullopt where the system does not tell.
  virtual std::optional<size_t> Unacknowledged(ExchangeSocket socket) = 0;
  // One line for a `code` of an outcome.
  virtual std::string ErrorText(int code) = 0;
  virtual int64_t NowMs() = 0;  // monotonic
  // How many sockets one wait can watch.
  virtual size_t MaxWaitSet() const { return SIZE_MAX; }
};

}  // namespace kvr
