// One select() call watches at most FD_SETSIZE sockets; Winsock's sets are arrays, so the size is
// chosen here, before the headers.
#define FD_SETSIZE 1024

// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include "runtime/async_exchange_win.h"

#include <memory>

#include "runtime/platform.h"

#include <algorithm>
#include <string>

#include "runtime/exchange_run.h"
#include "runtime/text_win.h"

namespace kvr {

namespace {

// The performance counter: GetTickCount64 moves in steps of 10 to 16 ms.
int64_t MonotonicMs() {
  // The frequency is fixed while the system runs, so it is queried once, on the first call.
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  // Whole seconds and the remainder are scaled apart, because multiplying the full count by 1000
  // could overflow. At 10,000,000 ticks a second, 123,456,789 ticks give 12 * 1000 + 345 = 12345
  // ms.
  return static_cast<int64_t>(now.QuadPart) / frequency * 1000 +
         static_cast<int64_t>(now.QuadPart) % frequency * 1000 / frequency;
}

// SIO_TCP_INFO and its first answer (Windows 10 version 1703 and later), declared here because the
// build targets older systems too; elsewhere the query fails and the exchange does without it.
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfoV0 {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

SocketOutcome Failure(int err) {
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return {SocketCondition::kWouldBlock, 0, err};
  if (err == WSAECONNREFUSED) return {SocketCondition::kRefused, 0, err};
  if (err == WSAEMFILE) return {SocketCondition::kOutOfSockets, 0, err};
  return {SocketCondition::kFailed, 0, err};
}

SocketOutcome LastFailure() {
  return Failure(WSAGetLastError());
}

SOCKET Handle(ExchangeSocket socket) {
  return static_cast<SOCKET>(socket);
}

// Non-blocking Winsock sockets and select(): a finished connect shows in the write set, a failed
// one in the except set. (WSAPoll does not report a failed connect before Windows 10 version
// 2004.)
class ExchangeSocketsWin : public ExchangeSockets {
 public:
  SocketOutcome Open(ExchangeSocket* socket) override {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return LastFailure();
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    const BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    *socket = static_cast<ExchangeSocket>(s);
    return {};
  }

  SocketOutcome Connect(ExchangeSocket socket, uint32_t address, uint16_t port) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (connect(Handle(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
    return LastFailure();
  }

  SocketOutcome Send(ExchangeSocket socket, const uint8_t* data, size_t size) override {
    const int n = static_cast<int>(std::min(size, size_t{1} << 30));
    const int sent = send(Handle(socket), reinterpret_cast<const char*>(data), n, 0);
    if (sent == SOCKET_ERROR) return LastFailure();
    return {SocketCondition::kDone, static_cast<size_t>(sent), 0};
  }

  SocketOutcome Receive(ExchangeSocket socket, uint8_t* buffer, size_t size) override {
    const int n = static_cast<int>(std::min(size, size_t{1} << 30));
    const int got = recv(Handle(socket), reinterpret_cast<char*>(buffer), n, 0);
    if (got == SOCKET_ERROR) return LastFailure();
    if (got == 0) {
      // An orderly close, or a reset that some Winsock implementations (wine's) report to a
      // receive as a close: a send of nothing tells them apart.
      if (send(Handle(socket), reinterpret_cast<const char*>(buffer), 0, 0) == SOCKET_ERROR) {
        return {SocketCondition::kFailed, 0, WSAGetLastError()};
      }
      return {SocketCondition::kClosed, 0, 0};
    }
    return {SocketCondition::kDone, static_cast<size_t>(got), 0};
  }

  void Close(ExchangeSocket socket) override { closesocket(Handle(socket)); }

  SocketOutcome Wait(std::vector<SocketWait>& set, int timeout_ms) override {
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const SocketWait& w : set) {
      const SOCKET s = Handle(w.socket);
      if (w.what == SocketWait::For::kRead) {
        FD_SET(s, &readable);
      } else {
        FD_SET(s, &writable);
        if (w.what == SocketWait::For::kConnect) FD_SET(s, &failed);
      }
    }
    timeval tv{static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
    if (select(0, &readable, &writable, &failed, &tv) == SOCKET_ERROR) return LastFailure();
    for (SocketWait& w : set) {
      const SOCKET s = Handle(w.socket);
      switch (w.what) {
        case SocketWait::For::kRead:
          w.ready = FD_ISSET(s, &readable) != 0;
          break;
        case SocketWait::For::kWrite:
          w.ready = FD_ISSET(s, &writable) != 0;
          break;
        case SocketWait::For::kConnect:
          if (FD_ISSET(s, &failed)) {
            int err = 0;
            int len = sizeof err;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
            w.ready = true;
            w.connected = Failure(err == 0 ? WSAECONNREFUSED : err);
          } else {
            w.ready = FD_ISSET(s, &writable) != 0;
          }
          break;
      }
    }
    return {};
  }

  std::optional<size_t> Unacknowledged(ExchangeSocket socket) override {
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD answered = 0;
    if (WSAIoctl(Handle(socket), kSioTcpInfo, &version, sizeof version, &info, sizeof info,
                 &answered, nullptr, nullptr) != 0 ||
        answered < sizeof info) {
      return std::nullopt;
    }
    return static_cast<size_t>(info.BytesInFlight);
  }

  std::string ErrorText(int code) override {
    switch (code) {
      case WSAECONNREFUSED:
        return "connection refused";
      case WSAEHOSTUNREACH:
        return "host unreachable";
      case WSAENETUNREACH:
        return "network unreachable";
      case WSAECONNRESET:
      case WSAECONNABORTED:
        return "connection reset by the device";
      case WSAESHUTDOWN:
        return "connection closed by the device";
      case WSAETIMEDOUT:
        return "connection timed out";
      default:
        return WinErrorText(static_cast<unsigned long>(code));
    }
  }

  int64_t NowMs() override { return MonotonicMs(); }

  size_t MaxWaitSet() const override { return FD_SETSIZE; }
};

}  // namespace

AsyncExchangerWin::AsyncExchangerWin() {
  WSADATA data{};
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

AsyncExchangerWin::~AsyncExchangerWin() {
  if (started_) WSACleanup();
}

std::vector<ExchangeResult> AsyncExchangerWin::ExchangeMany(
    const std::vector<ExchangeRequest>& requests, int concurrency, const ExchangeTimeouts& timeouts,
    const ExchangeObserver& observer) {
  ExchangeSocketsWin sockets;
  return RunExchanges(sockets, requests, concurrency, timeouts, observer);
}

std::unique_ptr<ExchangeStream> AsyncExchangerWin::OpenStream(int concurrency,
                                                              const ExchangeTimeouts& timeouts,
                                                              ExchangeObserver observer) {
  return OpenSocketStream(std::make_unique<ExchangeSocketsWin>(), concurrency, timeouts,
                          std::move(observer));
}

int64_t PauseClockWin::NowMs() {
  return MonotonicMs();
}

void PauseClockWin::SleepMs(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

std::unique_ptr<AsyncExchanger> MakeAsyncExchanger() {
  return std::make_unique<AsyncExchangerWin>();
}

std::unique_ptr<PauseClock> MakePauseClock() {
  return std::make_unique<PauseClockWin>();
}

}  // namespace kvr
