#pragma once
// A device stand-in for the socket back ends' suites, on Linux and under wine alike: it listens
// on an ephemeral port of one loopback address and hands each connection it accepts to a script
// on a thread of its own. Every wait is bounded.

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvr::test {

#ifdef _WIN32
using PeerSocket = SOCKET;
inline constexpr PeerSocket kNoPeerSocket = INVALID_SOCKET;
inline void ClosePeerSocket(PeerSocket s) {
  closesocket(s);
}
#else
using PeerSocket = int;
inline constexpr PeerSocket kNoPeerSocket = -1;
inline void ClosePeerSocket(PeerSocket s) {
  close(s);
}
#endif

inline sockaddr_in PeerAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

inline uint16_t PortOf(PeerSocket s) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// Waits up to `ms` for `s` to be readable.
inline bool Readable(PeerSocket s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

// The peer's side of one connection.
class PeerConnection {
 public:
  PeerConnection(PeerSocket s, const std::atomic<bool>& stopping)
      : socket_(s), stopping_(stopping) {}
  // Reads until `n` bytes came, the client closed, `ms` passed or the peer is being ended;
  // answers what came.
  std::string ReadAtMost(size_t n, int ms = 3000) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && !closed_ && !stopping_ && std::chrono::steady_clock::now() < until) {
      if (!Readable(socket_, 20)) continue;
      char buffer[65536];
      const size_t want = std::min(sizeof buffer, n - got.size());
      const auto k = recv(socket_, buffer, static_cast<int>(want), 0);
      if (k <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(k));
    }
    return got;
  }
  // Whatever has come within `ms` (at least one byte unless the client closed or time ran out).
  std::string ReadSome(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed_ && !stopping_ && std::chrono::steady_clock::now() < until) {
      if (!Readable(socket_, 20)) continue;
      char buffer[65536];
      const auto k = recv(socket_, buffer, static_cast<int>(sizeof buffer), 0);
      if (k <= 0) {
        closed_ = true;
        break;
      }
      return std::string(buffer, static_cast<size_t>(k));
    }
    return {};
  }
  // The client closed its side (seen by a read).
  bool closed() const { return closed_; }
  bool stopping() const { return stopping_; }
  void Send(const std::string& bytes) {
    send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
  }
  // Ends the connection with a reset when it closes, as a device that gives up on a transfer.
  void ResetOnClose() {
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  }
  static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  PeerSocket socket_;
  const std::atomic<bool>& stopping_;
  bool closed_ = false;
};

class LoopbackPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;

  // Accepts up to `connections` connections one after the other, each played by `script` and
  // closed when it returns.
  LoopbackPeer(uint32_t address, Script script, int connections = 1) : address_(address) {
#ifdef _WIN32
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in sa = PeerAddress(address, 0);
    bound_ = listener_ != kNoPeerSocket &&
             bind(listener_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
             listen(listener_, 16) == 0;
    port_ = bound_ ? PortOf(listener_) : 0;
    thread_ = std::thread([this, script = std::move(script), connections] {
      // Bounded: the accepts wait 100 ms at a time until the peer is ended.
      for (int served = 0; served < connections && !stop_;) {
        if (!bound_ || !Readable(listener_, 100)) continue;
        const PeerSocket c = accept(listener_, nullptr, nullptr);
        if (c == kNoPeerSocket) continue;
        ++served;
        PeerConnection connection(c, stop_);
        script(connection);
        ClosePeerSocket(c);
      }
    });
  }
  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
    if (listener_ != kNoPeerSocket) ClosePeerSocket(listener_);
#ifdef _WIN32
    WSACleanup();
#endif
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool bound() const {
    return bound_;
  }
  uint16_t port() const {
    return port_;
  }

 private:
  uint32_t address_;
  PeerSocket listener_ = kNoPeerSocket;
  bool bound_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port of `address` that is bound by nobody listening: a connect there is refused.
inline uint16_t RefusingPort(uint32_t address) {
#ifdef _WIN32
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
  const PeerSocket probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in sa = PeerAddress(address, 0);
  bind(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  const uint16_t port = PortOf(probe);
  ClosePeerSocket(probe);
#ifdef _WIN32
  WSACleanup();
#endif
  return port;
}

}  // namespace kvr::test
