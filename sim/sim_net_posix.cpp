// The simulated device's sockets and process on POSIX systems.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim/sim_net.h"

namespace kvr::sim::net {

namespace {

IoStatus FromErrno(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IoStatus::kWouldBlock;
    case EINTR:
      return IoStatus::kInterrupted;
    case ECONNRESET:
    case EPIPE:
      return IoStatus::kPeerGone;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return IoStatus::kOutOfResources;
    case ECONNABORTED:
      return IoStatus::kAborted;
    default:
      return IoStatus::kFailed;
  }
}

int Fd(Socket socket) {
  return static_cast<int>(socket);
}

volatile std::sig_atomic_t* g_stop = nullptr;

void OnStopSignal(int) {
  if (g_stop != nullptr) *g_stop = 1;
}

}  // namespace

bool Startup(std::string*) {
  return true;
}

Socket Listen(const std::string& address, uint16_t port, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      addr.sin_addr.s_addr == htonl(INADDR_ANY)) {
    if (error) *error = "not a single IPv4 address: " + address;
    return kNoSocket;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return kNoSocket;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    if (error) {
      *error =
          "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    }
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Accepted Accept(Socket listener) {
  Accepted a;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    a.status = FromErrno(errno);
    return a;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  a.socket = fd;
  a.status = IoStatus::kOk;
  a.peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  return a;
}

size_t Receive(Socket socket, uint8_t* buffer, size_t size, IoStatus* status) {
  const ssize_t n = ::recv(Fd(socket), buffer, size, 0);
  if (n > 0) {
    *status = IoStatus::kOk;
    return static_cast<size_t>(n);
  }
  *status = n == 0 ? IoStatus::kPeerGone : FromErrno(errno);
  return 0;
}

size_t Send(Socket socket, const uint8_t* data, size_t size, IoStatus* status) {
  const ssize_t n = ::send(Fd(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    *status = IoStatus::kOk;
    return static_cast<size_t>(n);
  }
  *status = n == 0 ? IoStatus::kPeerGone : FromErrno(errno);
  return 0;
}

void Close(Socket socket) {
  if (socket != kNoSocket) ::close(Fd(socket));
}

int Poll(std::vector<PollEntry>& entries, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  for (const PollEntry& e : entries) {
    fds.push_back({Fd(e.socket), static_cast<short>(POLLIN | (e.want_write ? POLLOUT : 0)), 0});
  }
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    entries[i].writable = (fds[i].revents & POLLOUT) != 0;
  }
  return ready;
}

size_t ConnectionLimit(size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const rlim_t n = limit.rlim_cur > 2 * reserve ? limit.rlim_cur - reserve : limit.rlim_cur / 2;
  return std::max<size_t>(1, static_cast<size_t>(n));
}

std::string UtcTimestamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  ::gmtime_r(&ts.tv_sec, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                ts.tv_nsec / 1000000);
  return text;
}

void PrepareProcess(volatile std::sig_atomic_t* stop) {
  g_stop = stop;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Transfer buffers (up to 8 MiB each) come from and go back to the system whole, instead of
  // staying with the heap once a dropped transfer has freed one.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kvr::sim::net
