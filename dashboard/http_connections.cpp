/*
 * Moves each connection between one waiting thread and a pool of workers. An accepted socket goes
 * through Wait into incoming_, WaitingRoom polls it and collects bytes until a request head is
 * whole, and Serve then answers on a worker and gives a kept-alive connection back through Wait.
 * Whoever holds the Waiting record owns its socket and TLS session and must pass it on or Drop it.
 * The mutex guards incoming_ and waiting_count_, while a byte sent to wake_ interrupts the poll.
 * Shutdown ends the waiting thread before the workers.
 */
#include "dashboard/http_connections.h"

#ifdef KVR_DASHBOARD_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kvr::dashboard {

namespace {

using Clock = std::chrono::steady_clock;

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
using PollFd = WSAPOLLFD;
int PollSockets(PollFd* fds, size_t n, int ms) {
  return WSAPoll(fds, static_cast<ULONG>(n), ms);
}
void CloseSocket(socket_t s) {
  closesocket(s);
}
void ShutSocket(socket_t s) {
  shutdown(s, SD_BOTH);
}
void SetNonBlocking(socket_t s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
bool WouldBlock() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
bool Interrupted() {
  return false;
}
constexpr int kSendFlags = 0;
#else
using PollFd = pollfd;
int PollSockets(PollFd* fds, size_t n, int ms) {
  return ::poll(fds, static_cast<nfds_t>(n), ms);
}
void CloseSocket(socket_t s) {
  ::close(s);
}
void ShutSocket(socket_t s) {
  ::shutdown(s, SHUT_RDWR);
}
void SetNonBlocking(socket_t s) {
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK);
}
bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}
bool Interrupted() {
  return errno == EINTR;
}
// Makes a send to a peer that has gone return an error instead of raising SIGPIPE, which would end
// the process by default.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// Waits until `sock` can be read (or written); false on time-out or error.
bool PollOne(socket_t sock, bool write, int ms) {
  PollFd fd{};
  fd.fd = sock;
  fd.events = write ? POLLOUT : POLLIN;
  for (;;) {
    const int n = PollSockets(&fd, 1, std::max(ms, 0));
    if (n < 0 && Interrupted()) continue;
    return n > 0;
  }
}

int MsUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  // A time already past gives 0, so a poll returns at once. The upper bound of one day, 86,400,000
  // ms, fits an int.
  return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

void Close(socket_t sock) {
  ShutSocket(sock);
  CloseSocket(sock);
}

std::string AddressText(const sockaddr_storage& addr, socklen_t len, int* port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  // The numeric flags keep this from making a name lookup, which could block the calling worker.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    *port = 0;
    return {};
  }
  *port = std::atoi(service);
  return host;
}

// A connection's bytes for the HTTP library: first those the waiting room has received, then the
// socket's, with the usual time-outs per wait and a deadline for the whole body.
class PrefixedStream : public httplib::Stream {
 public:
  PrefixedStream(socket_t sock, ssl_st* ssl, std::string prefix, int read_timeout_ms,
                 int write_timeout_ms, Clock::time_point read_deadline)
      : sock_(sock),
        ssl_(ssl),
        prefix_(std::move(prefix)),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms),
        read_deadline_(read_deadline) {}

  bool is_readable() const override {
    // Bytes in the prefix or already decrypted inside the TLS session do not show up in a poll of
    // the socket, so they are checked first. Otherwise the wait is the shorter of the read
    // time-out and what is left until the deadline.
    return offset_ < prefix_.size() || HasPending() ||
           PollOne(sock_, false, std::min(read_timeout_ms_, MsUntil(read_deadline_)));
  }
  bool is_writable() const override { return PollOne(sock_, true, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    // Hands out only prefix bytes, even when fewer than asked for. Going on to the socket here
    // could wait although there is already something to return.
    if (offset_ < prefix_.size()) {
      const size_t n = std::min(size, prefix_.size() - offset_);
      std::memcpy(ptr, prefix_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    // At most 1 MiB per call, so the size fits the int that SSL_read takes.
    const int most = static_cast<int>(std::min<size_t>(size, 1 << 20));
#ifdef KVR_DASHBOARD_TLS
    if (ssl_) {
      for (;;) {
        // Checked on every round, because a peer that keeps sending a few bytes would never run
        // into the time-out of a single wait.
        if (Clock::now() >= read_deadline_) return -1;
        const int n = SSL_read(ssl_, ptr, most);
        if (n > 0) return n;
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        // TLS may need the socket in either direction whatever the call, so each case waits for
        // the direction asked for and then repeats the read.
        if (e == SSL_ERROR_WANT_READ && is_readable()) continue;
        if (e == SSL_ERROR_WANT_WRITE && is_writable()) continue;
        return -1;
      }
    }
#endif
    for (;;) {
      if (Clock::now() >= read_deadline_ || !is_readable()) return -1;
      const auto n = ::recv(sock_, ptr, most, 0);
      // A poll can report a socket on which recv then finds nothing. That is not an error, so the
      // wait starts again.
      if (n < 0 && (WouldBlock() || Interrupted())) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
#ifdef KVR_DASHBOARD_TLS
    if (ssl_) {
      for (;;) {
        // May take only part of the data; the return value says how much, and the rest is up to
        // the caller.
        const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
        if (n > 0) return n;
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_WRITE && is_writable()) continue;
        // Polls the socket directly: is_readable() returns true at once while prefix bytes are
        // unread, which would make this loop spin, and it is also bound to the read deadline.
        if (e == SSL_ERROR_WANT_READ && PollOne(sock_, false, write_timeout_ms_)) continue;
        return -1;
      }
    }
#endif
    for (;;) {
      if (!is_writable()) return -1;
      const auto n =
          ::send(sock_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)), kSendFlags);
      if (n < 0 && (WouldBlock() || Interrupted())) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = AddressText(addr, len, &port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = AddressText(addr, len, &port);
    }
  }
  socket_t socket() const override {
    return sock_;
  }

  bool HasPending() const {
#ifdef KVR_DASHBOARD_TLS
    return ssl_ != nullptr && SSL_pending(ssl_) > 0;
#else
    return false;
#endif
  }

  // What was received beyond this request: the start of the next one.
  std::string Rest() const {
    return prefix_.substr(std::min(offset_, prefix_.size()));
  }

 private:
  socket_t sock_;
  ssl_st* ssl_;
  std::string prefix_;
  size_t offset_ = 0;
  int read_timeout_ms_;
  int write_timeout_ms_;
  Clock::time_point read_deadline_;
};

// The blank line that ends a request head, searched from where the last search stopped.
bool HasWholeHead(const std::string& buffer, size_t searched) {
  // Steps back three bytes because the blank line may be split between two reads. If 100 bytes
  // ended in CR LF CR and the next read brings the LF, the search starts at 97 and finds all four.
  const size_t from = searched >= 3 ? searched - 3 : 0;
  return buffer.find("\r\n\r\n", from) != std::string::npos ||
         buffer.find("\n\n", from) != std::string::npos;
}

}  // namespace

// One flag per thread is enough: the handler runs on the worker inside process_request, and Serve
// clears the flag before that call and reads it after, on the same thread.
thread_local bool GuardedHttpServer::close_after_request_ = false;

void GuardedHttpServer::CloseAfterThisRequest() {
  close_after_request_ = true;
}

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits)
    : limits_(limits), workers_(std::make_unique<httplib::ThreadPool>(limits.workers)) {
  // The listening thread only hands connections over; it never waits on one.
  struct HandOver : httplib::TaskQueue {
    // Runs the task right on the listening thread, which is quick because process_and_close_socket
    // only prepares the connection and queues it.
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };
  new_task_queue = [] { return new HandOver; };

  wake_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (wake_ != INVALID_SOCKET) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof self;
    // Binding to port 0 lets the system choose a port, getsockname reads it back, and connecting
    // to it makes each send arrive at the same socket. If a step fails, WaitingRoom falls back to
    // short polls.
    if (::bind(wake_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(wake_, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::connect(wake_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      CloseSocket(wake_);
      wake_ = INVALID_SOCKET;
    } else {
      // The loop in WaitingRoom that empties this socket ends only when recv finds nothing, so
      // recv must not block.
      SetNonBlocking(wake_);
    }
  }
  // Started last, since the thread uses wake_ and workers_ at once.
  room_ = std::thread(&GuardedHttpServer::WaitingRoom, this);
}

GuardedHttpServer::~GuardedHttpServer() {
  // Must come first: it joins the waiting thread, which polls wake_, before that socket is closed.
  StopAll();
  if (wake_ != INVALID_SOCKET) CloseSocket(wake_);
#ifdef KVR_DASHBOARD_TLS
  if (tls_) SSL_CTX_free(tls_);
#endif
}

#ifndef KVR_DASHBOARD_TLS
bool GuardedHttpServer::UseTls(const std::string&, const std::string&, std::string* error) {
  if (error) *error = "this build of kvrctl serve has no TLS";
  return false;
}

void GuardedHttpServer::Drop(Waiting& w) {
  Close(w.sock);
}
#else
bool GuardedHttpServer::UseTls(const std::string& cert_pem, const std::string& key_pem,
                               std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The chain stops at the first failing step, so a null context is not passed on.
  const bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_use_certificate_chain_file(ctx, cert_pem.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, key_pem.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
  // SSL_get_error also looks at the thread's error queue, so entries left here could distort the
  // result of a later TLS call on this thread.
  ERR_clear_error();
  if (!ok) {
    if (ctx) SSL_CTX_free(ctx);
    if (error) *error = "the TLS certificate or its key cannot be used (PEM files that match)";
    return false;
  }
  // Partial writes let SSL_write report progress before all data is out, and the moving buffer
  // mode allows a retry from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The former context is replaced only once the new one is complete, so a failed call leaves it
  // in use.
  if (tls_) SSL_CTX_free(tls_);
  tls_ = ctx;
  return true;
}

void GuardedHttpServer::Drop(Waiting& w) {
  if (w.ssl) {
    SSL_shutdown(w.ssl);  // one try: the socket does not block
    SSL_free(w.ssl);
    w.ssl = nullptr;
    ERR_clear_error();
  }
  Close(w.sock);
}
#endif

// Reads until the socket has no more, or until the buffer exceeds max_head_bytes. That second case
// returns true, as the connection has not ended, and WaitingRoom judges the size. With the default
// limit and 4096-byte chunks, a new connection's buffer stays within 16384 + 4096 = 20480 bytes.
bool GuardedHttpServer::Receive(Waiting& w, std::vector<char>& chunk) {
  const int most = static_cast<int>(chunk.size());
  if (!w.ssl) {
    for (;;) {
      const auto got = ::recv(w.sock, chunk.data(), most, 0);
      if (got > 0) {
        w.buffer.append(chunk.data(), static_cast<size_t>(got));
        if (w.buffer.size() > limits_.max_head_bytes) return true;
        continue;
      }
      // Zero means that the peer has finished sending; a read that would block or was interrupted
      // leaves the connection waiting.
      return got < 0 && (WouldBlock() || Interrupted());
    }
  }
#ifndef KVR_DASHBOARD_TLS
  return false;
#else
  w.want_write = false;
  // The handshake may take several polls; each call carries it on from where the session stands.
  if (!w.handshaken) {
    const int r = SSL_do_handshake(w.ssl);
    if (r != 1) {
      const int e = SSL_get_error(w.ssl, r);
      ERR_clear_error();
      w.want_write = e == SSL_ERROR_WANT_WRITE;
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    w.handshaken = true;
  }
  // Goes on after a successful read because bytes left inside the session would not wake the next
  // poll.
  for (;;) {
    const int got = SSL_read(w.ssl, chunk.data(), most);
    if (got > 0) {
      w.buffer.append(chunk.data(), static_cast<size_t>(got));
      if (w.buffer.size() > limits_.max_head_bytes) return true;
      continue;
    }
    const int e = SSL_get_error(w.ssl, got);
    ERR_clear_error();
    w.want_write = e == SSL_ERROR_WANT_WRITE;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  }
#endif
}

void GuardedHttpServer::StopAll() {
  stop();
  // Only the first call goes on; a later one returns here without waiting for the first to finish.
  if (stopping_.exchange(true)) return;
  Wake();
  // The waiting thread hands work to the pool, so it must have ended before the pool shuts down.
  // Workers still running can call Wait, which then drops their connection.
  if (room_.joinable()) room_.join();
  workers_->shutdown();
}

size_t GuardedHttpServer::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_count_;
}

void GuardedHttpServer::Wake() {
  if (wake_ != INVALID_SOCKET) {
    const char byte = 0;
    ::send(wake_, &byte, 1, 0);
  }
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  // One thread reads for all waiting connections, so no recv or handshake may block it.
  SetNonBlocking(sock);
  // The deadline starts before the TLS handshake, so the handshake uses up part of the same time.
  Waiting w{sock, {}, Clock::now() + std::chrono::milliseconds(limits_.head_deadline_ms)};
#ifdef KVR_DASHBOARD_TLS
  if (tls_) {
    w.ssl = SSL_new(tls_);
    if (!w.ssl || SSL_set_fd(w.ssl, static_cast<int>(sock)) != 1) {
      Drop(w);
      return true;
    }
    SSL_set_accept_state(w.ssl);
  }
#endif
  Wait(std::move(w));
  return true;
}

void GuardedHttpServer::Wait(Waiting w) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the mutex that WaitingRoom takes for its last sweep: a connection is either
    // queued before that sweep, which drops it, or sees stopping_ and is dropped here.
    if (!stopping_) {
      incoming_.push_back(std::move(w));
      // Marks the record as handed over, so that the check below does not drop a socket the queue
      // now owns.
      w.sock = INVALID_SOCKET;
    }
  }
  if (w.sock != INVALID_SOCKET) {
    Drop(w);
    return;
  }
  Wake();
}

void GuardedHttpServer::WaitingRoom() {
  std::vector<Waiting> room;
  std::vector<PollFd> fds;
  std::vector<char> chunk(4096);
  while (!stopping_) {
    {
      std::lock_guard lock(mutex_);
      for (auto& w : incoming_) room.push_back(std::move(w));
      incoming_.clear();
      // Full: the connections that have waited longest make room for new ones.
      if (room.size() > limits_.max_waiting) {
        // Each deadline is the time of entry plus the same head_deadline_ms, so the earliest
        // deadline means the longest wait. With 515 connections and a limit of 512, the first
        // three are dropped.
        std::sort(room.begin(), room.end(),
                  [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
        const size_t excess = room.size() - limits_.max_waiting;
        for (size_t i = 0; i < excess; ++i) Drop(room[i]);
        room.erase(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(excess));
      }
      waiting_count_ = room.size();
    }
    fds.clear();
    PollFd wake{};
    wake.fd = wake_;
    wake.events = POLLIN;
    // The wake socket always takes slot 0, even when invalid, so that room[i] matches fds[i + 1]
    // below.
    fds.push_back(wake);
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    bool ready_now = false;  // bytes a kept-alive connection sent early may hold a whole head
    for (const auto& w : room) {
      PollFd fd{};
      fd.fd = w.sock;
      fd.events = static_cast<short>(POLLIN | (w.want_write ? POLLOUT : 0));
      fds.push_back(fd);
      next = std::min(next, w.deadline);
      // These bytes have already left the socket, so a poll might wait for data that never comes;
      // a time-out of 0 has them searched at once.
      if (w.searched == 0 && !w.buffer.empty()) ready_now = true;
    }
    // Without a wake socket nothing can interrupt the poll, so it lasts at most 20 ms before new
    // connections are picked up.
    const int timeout = ready_now                 ? 0
                        : wake_ == INVALID_SOCKET ? std::min(MsUntil(next), 20)
                                                  : MsUntil(next);
    const int n = PollSockets(fds.data(), fds.size(), timeout);
    // Keeps a poll that fails again and again from taking a whole processor core.
    if (n < 0 && !Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fds[0].revents != 0) {
      // Takes all queued wake bytes at once, since one pass picks up everything in incoming_.
      while (::recv(wake_, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
      }
    }
    const auto now = Clock::now();
    std::vector<Waiting> kept;
    kept.reserve(room.size());
    for (size_t i = 0; i < room.size(); ++i) {
      Waiting& w = room[i];
      bool closed = false;
      if (fds[i + 1].revents != 0) closed = !Receive(w, chunk);
      // Searched even when Receive reported the end: a client may send a whole request and then
      // close its sending side. A whole head also wins over a passed deadline and the size limit.
      const bool whole = HasWholeHead(w.buffer, w.searched);
      w.searched = w.buffer.size();
      if (whole) {
        // From here the worker owns the socket and session, and this thread no longer touches
        // them.
        workers_->enqueue([this, w = std::move(w)]() mutable { Serve(std::move(w)); });
      } else if (closed || now >= w.deadline || w.buffer.size() > limits_.max_head_bytes) {
        // Only a plain connection that is still open gets an answer; with TLS it is dropped
        // without one.
        if (!closed && !w.ssl && w.buffer.size() > limits_.max_head_bytes) {
          static constexpr char kTooLarge[] =
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
              "application/json\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
              "{\"error\":\"the request head is too large\"}\n\n";
          ::send(w.sock, kTooLarge, static_cast<int>(sizeof kTooLarge - 1), kSendFlags);
        }
        Drop(w);
      } else {
        kept.push_back(std::move(w));
      }
    }
    room = std::move(kept);
  }
  std::lock_guard lock(mutex_);
  for (auto& w : incoming_) room.push_back(std::move(w));
  incoming_.clear();
  for (auto& w : room) Drop(w);
  waiting_count_ = 0;
}

void GuardedHttpServer::Serve(Waiting w) {
  const auto ms = [](time_t sec, time_t usec) {
    return static_cast<int>(sec * 1000 + usec / 1000);
  };
  PrefixedStream stream(w.sock, w.ssl, std::move(w.buffer),
                        ms(read_timeout_sec_, read_timeout_usec_),
                        ms(write_timeout_sec_, write_timeout_usec_),
                        Clock::now() + std::chrono::milliseconds(limits_.body_deadline_ms));
  // The request about to run counts too: with a limit of 100 and 99 served, 99 + 1 reaches the
  // limit and this one is the last.
  const bool last = w.served + 1 >= limits_.requests_per_connection || stopping_;
  bool closed = false;
  // Workers are reused, so a value set during an earlier connection's request could still be
  // there.
  close_after_request_ = false;
  const bool ok = process_request(stream, last, closed, nullptr);
  if (!ok || closed || last || stopping_ || close_after_request_) {
    Drop(w);
    return;
  }
  // The buffer was moved into the stream, so bytes of a following request must be fetched back or
  // they would be lost.
  w.buffer = stream.Rest();
  w.deadline = Clock::now() + std::chrono::milliseconds(limits_.head_deadline_ms);
  w.served += 1;
  // Together with a buffer that is not empty, zero tells WaitingRoom to search the leftover bytes
  // without waiting for the socket.
  w.searched = 0;
  Wait(std::move(w));
}

}  // namespace kvr::dashboard
