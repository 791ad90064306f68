/*
 * Runs TcpClient's connections on a non-blocking Winsock socket with an input buffer of its own.
 * Each wait gives the event loop a condition that looks at the socket without blocking:
 * PollConnect for a connect, PollWritable for a send, Drain for data. Drain does all the receiving
 * and notes the end of the connection in `ended_` and `error_`, as a failed send does too.
 * CloseSocket resets the socket, buffer and error state together, while `connected_` is left to
 * Connect and Disconnect, so bytes that came before the peer's close can still be read.
 */
#include "runtime/tcp_client_win32.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "runtime/event_loop_win32.h"
#include "runtime/text_win.h"
#include "runtime/toolkit.h"

namespace kvr {

namespace {

using namespace tcp_text;
// Most bytes one look at the socket takes, so that a fast peer cannot hold the thread.
constexpr size_t kDrainLimit = 1 << 20;

enum class ConnectState { kPending, kOpen, kFailed };

// The state of a connect under way, from select() with no wait. A failed attempt is in the
// except set, with its error in SO_ERROR.
ConnectState PollConnect(SOCKET s, int* error) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  // Zero time makes select answer at once; a null pointer in its place would block.
  timeval none{0, 0};
  if (select(0, nullptr, &writable, &failed, &none) == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return ConnectState::kFailed;
  }
  // Tested before the writable set, so a failure wins if both are marked.
  if (FD_ISSET(s, &failed)) {
    // If this stays 0, a refusal is reported in its place, since TcpErrorText reads 0 as an
    // orderly close.
    int code = 0;
    int length = sizeof code;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
    *error = code != 0 ? code : WSAECONNREFUSED;
    return ConnectState::kFailed;
  }
  return FD_ISSET(s, &writable) ? ConnectState::kOpen : ConnectState::kPending;
}

bool PollWritable(SOCKET s) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  timeval none{0, 0};
  // An error from select is negative and so counts as not writable.
  return select(0, nullptr, &writable, nullptr, &none) > 0;
}

}  // namespace

std::string TcpErrorText(int code) {
  switch (code) {
    // A reset or aborted connection is described in the same words as an orderly close.
    case 0:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
      return kClosedGracefully;
    case WSAECONNREFUSED:
      return kRefused;
    case WSAETIMEDOUT:
      return kTimedOut;
    // As Qt names them: the user sees the same words on both systems.
    case WSAEHOSTUNREACH:
      return "Host unreachable";
    case WSAENETUNREACH:
      return "Network unreachable";
    default:
      return WinErrorText(static_cast<unsigned long>(code));
  }
}

TcpClientWin32::TcpClientWin32(EventLoop& loop)
    : loop_(loop), win32_loop_(dynamic_cast<EventLoopWin32*>(&loop)) {
  WSADATA data{};
  // Remembered because only a successful WSAStartup may be matched by a WSACleanup.
  winsock_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  event_ = WSACreateEvent();
  if (win32_loop_ != nullptr && event_ != WSA_INVALID_EVENT) win32_loop_->AddWakeHandle(event_);
}

TcpClientWin32::~TcpClientWin32() {
  // No events from a dying client: the handlers may belong to objects already gone.
  CloseSocket();
  if (event_ != WSA_INVALID_EVENT) {
    // The loop must let go of the event before it is closed, or it would wait on a dead handle.
    if (win32_loop_ != nullptr) win32_loop_->RemoveWakeHandle(event_);
    WSACloseEvent(event_);
  }
  if (winsock_) WSACleanup();
}

std::string TcpClientWin32::ErrorText() const {
  return TcpErrorText(error_);
}

// Fires no event and leaves `connected_` alone. Unread input is lost.
void TcpClientWin32::CloseSocket() {
  if (socket_ != INVALID_SOCKET) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  // A signal left from the old socket would wake the next connection's wait for nothing.
  if (event_ != WSA_INVALID_EVENT) WSAResetEvent(event_);
  input_.clear();
  ended_ = false;
  error_ = 0;
}

bool TcpClientWin32::Connect(const std::string& host, uint16_t port, int timeout_ms,
                             std::string* error) {
  if (connected_) {
    if (error) *error = kAlreadyConnected;
    return false;
  }
  CloseSocket();  // also empties whatever an earlier connection left in the buffer

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Anything but 1 means the text is no dotted IPv4 address; names are not looked up.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    if (error) *error = kHostNotFound + host;
    return false;
  }
  socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket_ == INVALID_SOCKET) {
    if (error) *error = WinErrorText(static_cast<unsigned long>(WSAGetLastError()));
    return false;
  }
  // The event makes the socket non-blocking; without one, that is asked for directly.
  u_long non_blocking = 1;
  if (event_ == WSA_INVALID_EVENT ||
      WSAEventSelect(socket_, event_, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    // On a blocking socket, connect and the recv in Drain would hold the thread and stop the event
    // loop.
    ioctlsocket(socket_, FIONBIO, &non_blocking);
  }
  // Frames are small and wanted at once.
  BOOL no_delay = TRUE;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
             sizeof no_delay);

  ConnectState state = ConnectState::kPending;
  int code = 0;
  // A non-blocking connect normally answers WSAEWOULDBLOCK, meaning it is under way; any other
  // error is final.
  if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    state = ConnectState::kOpen;
  } else if (const int started = WSAGetLastError(); started != WSAEWOULDBLOCK) {
    state = ConnectState::kFailed;
    code = started;
  } else {
    loop_.ProcessEventsFor(timeout_ms, [&] {
      state = PollConnect(socket_, &code);
      return state != ConnectState::kPending;
    });
    // One last look, so a connection that opened just as the time ran out still counts.
    if (state == ConnectState::kPending) state = PollConnect(socket_, &code);
  }
  if (state != ConnectState::kOpen) {
    if (error) *error = state == ConnectState::kFailed ? TcpErrorText(code) : kTimedOut;
    CloseSocket();
    return false;
  }
  // Set before the event, so that a handler may already write.
  connected_ = true;
  FireConnected();
  return true;
}

bool TcpClientWin32::Write(const uint8_t* data, size_t size, std::string* error) {
  if (connected_) Drain();  // a close that has come shows now
  if (!connected_ || !SocketOpen()) {
    if (error) *error = connected_ && ended_ ? ErrorText() : kNotConnected;
    return false;
  }
  // One deadline for the whole call, not for each send: after 20,000 ms of waiting, the next wait
  // gets at most 10,000.
  const int64_t deadline = loop_.NowMs() + kWriteTimeoutMs;
  size_t sent = 0;
  while (sent < size) {
    // send takes its length as an int, so larger data goes in pieces.
    const int chunk = static_cast<int>(std::min<size_t>(size - sent, INT_MAX));
    const int n = send(socket_, reinterpret_cast<const char*>(data + sent), chunk, 0);
    if (n > 0) {
      // send may take only part: of 100,000 bytes with 60,000 taken, the next round offers the
      // last 40,000.
      sent += static_cast<size_t>(n);
      continue;
    }
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      // Noted so that later calls also find the connection ended.
      ended_ = true;
      error_ = code;
      if (error) *error = ErrorText();
      return false;
    }
    const int64_t left = deadline - loop_.NowMs();
    if (left > 0) {
      loop_.ProcessEventsFor(static_cast<int>(left),
                             [this] { return !SocketOpen() || PollWritable(socket_); });
    }
    // Events handled during the wait may have called Disconnect, which leaves `ended_` false; the
    // text is then "Not Connected".
    if (!SocketOpen()) {
      if (error) *error = ended_ ? ErrorText() : kNotConnected;
      return false;
    }
    // Being late is not enough to fail: a socket that is writable at the deadline gets another
    // send.
    if (loop_.NowMs() >= deadline && !PollWritable(socket_)) {
      if (error) *error = kWriteTimedOut;
      return false;
    }
  }
  return true;
}

void TcpClientWin32::Drain() {
  if (socket_ == INVALID_SOCKET || ended_) return;
  char buffer[8192];
  size_t taken = 0;
  // Tested before each read, so one call may take up to 8191 bytes over the limit. What remains
  // stays with the system for the next call.
  while (taken < kDrainLimit) {
    const int n = recv(socket_, buffer, sizeof buffer, 0);
    if (n > 0) {
      input_.insert(input_.end(), buffer, buffer + n);
      taken += static_cast<size_t>(n);
      continue;
    }
    // The peer closed in order; bytes already in `input_` stay readable.
    if (n == 0) {
      ended_ = true;
      error_ = 0;
      return;
    }
    const int code = WSAGetLastError();
    // WSAEWOULDBLOCK only means that nothing more is there now, and the connection goes on.
    if (code != WSAEWOULDBLOCK) {
      ended_ = true;
      error_ = code;
    }
    return;
  }
}

bool TcpClientWin32::InputBufferIsEmpty() {
  // Looks at the system first, so bytes that arrived since the last wait count too.
  if (connected_) Drain();
  return input_.empty();
}

void TcpClientWin32::WaitForMoreThan(size_t have, int ms) {
  if (!SocketOpen()) return;
  // `have` was counted before this Drain, so bytes the system already holds are new: with 4
  // buffered and 6 held, the first test sees 10 and ends the wait.
  loop_.ProcessEventsFor(ms, [this, have] {
    Drain();
    return input_.size() > have || !SocketOpen();
  });
}

void TcpClientWin32::CheckForDataOnSource(int ms) {
  if (!connected_) return;
  WaitForMoreThan(input_.size(), ms);
}

bool TcpClientWin32::ReadAvailable(int wait_ms, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  if (!connected_) {
    if (error) *error = kNotConnected;
    return false;
  }
  WaitForMoreThan(input_.size(), wait_ms);
  // Bytes that came before the peer closed are still its answer; only an empty buffer on a
  // closed connection is a failure.
  if (input_.empty() && !SocketOpen()) {
    if (error) *error = ErrorText();
    return false;
  }
  // Hands the bytes over without copying. `out` may end up empty: true then means that nothing
  // came in time.
  out->swap(input_);
  input_.clear();
  return true;
}

void TcpClientWin32::ClearInput() {
  // Bytes the system still holds are fetched first, so that they are dropped as well and not taken
  // for a later answer.
  if (connected_) Drain();
  input_.clear();
}

void TcpClientWin32::Disconnect() {
  CloseSocket();
  if (!connected_) return;
  // Cleared before the event, so a handler that calls Disconnect again does not fire a second one.
  connected_ = false;
  FireDisconnected();
}

bool TcpClientWin32::IsConnected() {
  return connected_;
}

std::unique_ptr<TcpClient> MakeTcpClient(EventLoop& loop) {
  // The client keeps a reference to `loop` and may use it in its destructor, so the loop must
  // outlive it.
  return std::make_unique<TcpClientWin32>(loop);
}

}  // namespace kvr
