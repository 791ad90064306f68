#include "runtime/async_exchange_linux.h"
#include "runtime/platform.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/exchange_run.h"

namespace kvr {

namespace {

int64_t MonotonicMs() {
  timespec ts{};
  // Deadlines use the monotonic clock so that a change of the system time cannot stretch or cut
  // them.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

SocketOutcome Failure(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) {
    return {SocketCondition::kWouldBlock, 0, err};
  }
  if (err == ECONNREFUSED) return {SocketCondition::kRefused, 0, err};
  if (err == EMFILE || err == ENFILE) return {SocketCondition::kOutOfSockets, 0, err};
  return {SocketCondition::kFailed, 0, err};
}

SocketOutcome Moved(ssize_t n) {
  return {SocketCondition::kDone, static_cast<size_t>(n), 0};
}

// Non-blocking sockets and poll().
class ExchangeSocketsLinux : public ExchangeSockets {
 public:
  SocketOutcome Open(ExchangeSocket* socket) override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failure(errno);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *socket = fd;
    return {};
  }

  SocketOutcome Connect(ExchangeSocket socket, uint32_t address, uint16_t port) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (connect(Fd(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
    return Failure(errno);
  }

  SocketOutcome Send(ExchangeSocket socket, const uint8_t* data, size_t size) override {
    const ssize_t sent = send(Fd(socket), data, size, MSG_NOSIGNAL);
    return sent < 0 ? Failure(errno) : Moved(sent);
  }

  SocketOutcome Receive(ExchangeSocket socket, uint8_t* buffer, size_t size) override {
    const ssize_t got = recv(Fd(socket), buffer, size, 0);
    if (got == 0) return {SocketCondition::kClosed, 0, 0};
    return got < 0 ? Failure(errno) : Moved(got);
  }

  void Close(ExchangeSocket socket) override { close(Fd(socket)); }

  SocketOutcome Wait(std::vector<SocketWait>& set, int timeout_ms) override {
    fds_.resize(set.size());
    for (size_t i = 0; i < set.size(); ++i) {
      fds_[i].fd = Fd(set[i].socket);
      fds_[i].events = set[i].what == SocketWait::For::kRead ? POLLIN : POLLOUT;
      fds_[i].revents = 0;
    }
    const int ready = poll(fds_.data(), fds_.size(), timeout_ms);
    if (ready < 0) return errno == EINTR ? SocketOutcome{} : Failure(errno);
    for (size_t i = 0; i < set.size(); ++i) {
      set[i].ready = fds_[i].revents != 0;
      if (set[i].ready && set[i].what == SocketWait::For::kConnect) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fds_[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
        set[i].connected = err == 0 ? SocketOutcome{} : Failure(err);
      }
    }
    return {};
  }

  std::optional<size_t> Unacknowledged(ExchangeSocket socket) override {
    int pending = 0;
    if (ioctl(Fd(socket), SIOCOUTQ, &pending) != 0 || pending < 0) return std::nullopt;
    return static_cast<size_t>(pending);
  }

  std::string ErrorText(int code) override {
    switch (code) {
      case ECONNREFUSED:
        return "connection refused";
      case EHOSTUNREACH:
        return "host unreachable";
      case ENETUNREACH:
        return "network unreachable";
      case ECONNRESET:
        return "connection reset by the device";
      case EPIPE:
        return "connection closed by the device";
      default:
        return std::strerror(code);
    }
  }

  int64_t NowMs() override { return MonotonicMs(); }

 private:
  static int Fd(ExchangeSocket socket) { return static_cast<int>(socket); }

  std::vector<pollfd> fds_;
};

}  // namespace

std::vector<ExchangeResult> AsyncExchangerLinux::ExchangeMany(
    const std::vector<ExchangeRequest>& requests, int concurrency, const ExchangeTimeouts& timeouts,
    const ExchangeObserver& observer) {
  ExchangeSocketsLinux sockets;
  return RunExchanges(sockets, requests, concurrency, timeouts, observer);
}

std::unique_ptr<ExchangeStream> AsyncExchangerLinux::OpenStream(int concurrency,
                                                                const ExchangeTimeouts& timeouts,
                                                                ExchangeObserver observer) {
  return OpenSocketStream(std::make_unique<ExchangeSocketsLinux>(), concurrency, timeouts,
                          std::move(observer));
}

int64_t PauseClockLinux::NowMs() {
  return MonotonicMs();
}

void PauseClockLinux::SleepMs(int ms) {
  if (ms <= 0) return;
  // Split into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left into ts when a signal interrupts it, so the next call sleeps
  // only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::unique_ptr<AsyncExchanger> MakeAsyncExchanger() {
  return std::make_unique<AsyncExchangerLinux>();
}

std::unique_ptr<PauseClock> MakePauseClock() {
  return std::make_unique<PauseClockLinux>();
}

}  // namespace kvr
