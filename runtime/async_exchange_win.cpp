// One select() call watches at most FD_SETSIZE sockets; Winsock's sets are arrays, so the size is
// chosen here, before the headers.
#define FD_SETSIZE 1024

// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "runtime/async_exchange_win.h"

#include <memory>

#include "runtime/platform.h"

#include <algorithm>
#include <deque>
#include <string>

#include "runtime/text_win.h"

namespace kvr {

namespace {

// The performance counter: GetTickCount64 moves in steps of 10 to 16 ms.
int64_t MonotonicMs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<int64_t>(now.QuadPart) / frequency * 1000 +
         static_cast<int64_t>(now.QuadPart) % frequency * 1000 / frequency;
}

std::string ErrorText(int err) {
  switch (err) {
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
      return WinErrorText(static_cast<unsigned long>(err));
  }
}

enum class Phase { kConnecting, kWriting, kAwaitingReply, kSettling, kDelivering };

struct Slot {
  size_t index = 0;
  SOCKET sock = INVALID_SOCKET;
  Phase phase = Phase::kConnecting;
  int64_t deadline = 0;
  size_t written = 0;
};

bool WouldBlock(int err) {
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

}  // namespace

WinAsyncExchanger::WinAsyncExchanger() {
  WSADATA data{};
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

WinAsyncExchanger::~WinAsyncExchanger() {
  if (started_) WSACleanup();
}

std::vector<ExchangeResult> WinAsyncExchanger::ExchangeMany(
    const std::vector<ExchangeRequest>& requests, int concurrency, const ExchangeTimeouts& timeouts,
    const ExchangeObserver& observer) {
  std::vector<ExchangeResult> results(requests.size());
  std::deque<size_t> waiting;
  for (size_t i = 0; i < requests.size(); ++i) waiting.push_back(i);
  std::vector<Slot> active;
  const size_t limit =
      std::min(static_cast<size_t>(std::max(concurrency, 1)), static_cast<size_t>(FD_SETSIZE));

  auto finish = [&](Slot& slot, ExchangeStatus status, std::string error) {
    if (slot.sock != INVALID_SOCKET) closesocket(slot.sock);
    slot.sock = INVALID_SOCKET;
    ExchangeResult& r = results[slot.index];
    r.status = status;
    r.error = std::move(error);
    if (observer.on_done) observer.on_done(slot.index, r);
  };

  // Starts the next waiting request; false when the system has no socket to spare right now.
  auto start = [&](size_t index) -> bool {
    const ExchangeRequest& req = requests[index];
    Slot slot;
    slot.index = index;
    slot.sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (slot.sock == INVALID_SOCKET) {
      const int err = WSAGetLastError();
      if (err == WSAEMFILE && !active.empty()) return false;
      finish(slot, ExchangeStatus::kConnectFailed, ErrorText(err));
      return true;
    }
    u_long non_blocking = 1;
    ioctlsocket(slot.sock, FIONBIO, &non_blocking);
    const BOOL one = TRUE;
    setsockopt(slot.sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(req.port);
    sa.sin_addr.s_addr = htonl(req.address);
    slot.deadline = MonotonicMs() + timeouts.connect_ms;
    if (connect(slot.sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      slot.phase = Phase::kWriting;
      slot.deadline = MonotonicMs() + timeouts.reply_ms;
    } else {
      const int err = WSAGetLastError();
      if (!WouldBlock(err)) {
        finish(slot,
               err == WSAECONNREFUSED ? ExchangeStatus::kRefused : ExchangeStatus::kConnectFailed,
               ErrorText(err));
        return true;
      }
    }
    active.push_back(slot);
    return true;
  };

  // Writes what the socket takes; moves on once everything is out.
  auto write_some = [&](Slot& slot) {
    const ExchangeRequest& req = requests[slot.index];
    const size_t piece = req.chunk_size == 0 ? req.data.size() : req.chunk_size;
    while (slot.written < req.data.size()) {
      const size_t n = std::min({piece, req.data.size() - slot.written, size_t{1} << 30});
      const int sent =
          send(slot.sock, reinterpret_cast<const char*>(req.data.data() + slot.written),
               static_cast<int>(n), 0);
      if (sent == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        if (WouldBlock(err)) return;
        finish(slot, ExchangeStatus::kWriteFailed, ErrorText(err));
        return;
      }
      slot.written += static_cast<size_t>(sent);
      slot.deadline = MonotonicMs() + timeouts.reply_ms;
      if (observer.on_progress) observer.on_progress(slot.index, slot.written);
    }
    if (!req.expect_reply) {
      if (!req.confirm_delivery) {
        finish(slot, ExchangeStatus::kOk, {});
        return;
      }
      // Winsock tells nothing of the peer's acknowledgements: the settle time alone.
      slot.phase = Phase::kDelivering;
      slot.deadline = MonotonicMs() + req.settle_ms;
      return;
    }
    slot.phase = Phase::kAwaitingReply;
    slot.deadline = MonotonicMs() + timeouts.reply_ms;
  };

  auto read_some = [&](Slot& slot) {
    const ExchangeRequest& req = requests[slot.index];
    ExchangeResult& r = results[slot.index];
    char buf[2048];
    for (;;) {
      const int got = recv(slot.sock, buf, sizeof buf, 0);
      if (got > 0) {
        const size_t room = req.max_reply > r.reply.size() ? req.max_reply - r.reply.size() : 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(buf);
        r.reply.insert(r.reply.end(), bytes, bytes + std::min(room, static_cast<size_t>(got)));
        if (slot.phase == Phase::kAwaitingReply) {
          slot.phase = Phase::kSettling;
          slot.deadline = MonotonicMs() + req.settle_ms;
        }
        if ((req.complete_at > 0 && r.reply.size() >= req.complete_at) ||
            r.reply.size() >= req.max_reply) {
          finish(slot, ExchangeStatus::kOk, {});
          return;
        }
        continue;
      }
      const int err = got < 0 ? WSAGetLastError() : WSAESHUTDOWN;
      if (got < 0 && WouldBlock(err)) return;
      // Closed or reset: what came before it is the reply.
      if (!r.reply.empty()) {
        finish(slot, ExchangeStatus::kOk, {});
      } else {
        finish(slot, ExchangeStatus::kReadFailed, ErrorText(err));
      }
      return;
    }
  };

  // A delivery being confirmed: a reset fails it, and so does a close with `close_refuses`.
  auto check_delivery = [&](Slot& slot) {
    const ExchangeRequest& req = requests[slot.index];
    char buf[512];
    for (;;) {
      const int got = recv(slot.sock, buf, sizeof buf, 0);
      if (got > 0) continue;  // nothing is expected; what comes is dropped
      if (got == 0) {
        if (req.close_refuses) {
          finish(slot, ExchangeStatus::kNotConfirmed,
                 "the device closed the connection instead of taking the data");
        } else {
          finish(slot, ExchangeStatus::kOk, {});
        }
        return;
      }
      const int err = WSAGetLastError();
      if (WouldBlock(err)) return;
      finish(slot, req.close_refuses ? ExchangeStatus::kNotConfirmed : ExchangeStatus::kWriteFailed,
             ErrorText(err));
      return;
    }
  };

  auto drop_finished = [&] {
    active.erase(std::remove_if(active.begin(), active.end(),
                                [](const Slot& s) { return s.sock == INVALID_SOCKET; }),
                 active.end());
  };

  while (!waiting.empty() || !active.empty()) {
    while (!waiting.empty() && active.size() < limit) {
      if (!start(waiting.front())) break;
      waiting.pop_front();
    }
    drop_finished();
    if (active.empty()) continue;

    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    int64_t next_deadline = active.front().deadline;
    for (const Slot& s : active) {
      if (s.phase == Phase::kConnecting) {
        FD_SET(s.sock, &writable);
        FD_SET(s.sock, &failed);
      } else if (s.phase == Phase::kWriting) {
        FD_SET(s.sock, &writable);
      } else {
        FD_SET(s.sock, &readable);
      }
      next_deadline = std::min(next_deadline, s.deadline);
    }
    const int64_t wait = std::clamp<int64_t>(next_deadline - MonotonicMs(), 0, 1000);
    timeval tv{static_cast<long>(wait / 1000), static_cast<long>((wait % 1000) * 1000)};
    const int ready = select(0, &readable, &writable, &failed, &tv);
    if (ready == SOCKET_ERROR) {
      const std::string why = ErrorText(WSAGetLastError());
      for (Slot& s : active) finish(s, ExchangeStatus::kConnectFailed, why);
      active.clear();
      continue;
    }
    const int64_t now = MonotonicMs();
    for (Slot& s : active) {
      if (ready > 0) {
        if (s.phase == Phase::kConnecting && FD_ISSET(s.sock, &failed)) {
          int err = 0;
          int len = sizeof err;
          getsockopt(s.sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
          if (err == 0) err = WSAECONNREFUSED;
          finish(s,
                 err == WSAECONNREFUSED ? ExchangeStatus::kRefused : ExchangeStatus::kConnectFailed,
                 ErrorText(err));
          continue;
        }
        if (s.phase == Phase::kConnecting && FD_ISSET(s.sock, &writable)) {
          s.phase = Phase::kWriting;
          s.deadline = now + timeouts.reply_ms;
          write_some(s);
        } else if (s.phase == Phase::kWriting && FD_ISSET(s.sock, &writable)) {
          write_some(s);
        } else if ((s.phase == Phase::kAwaitingReply || s.phase == Phase::kSettling) &&
                   FD_ISSET(s.sock, &readable)) {
          read_some(s);
        } else if (s.phase == Phase::kDelivering && FD_ISSET(s.sock, &readable)) {
          check_delivery(s);
        }
        if (s.sock == INVALID_SOCKET) continue;
      }
      if (MonotonicMs() >= s.deadline) {
        switch (s.phase) {
          case Phase::kConnecting:
            finish(s, ExchangeStatus::kConnectFailed,
                   "no connection within " + std::to_string(timeouts.connect_ms) + " ms");
            break;
          case Phase::kWriting:
            finish(s, ExchangeStatus::kWriteFailed,
                   "send stalled for " + std::to_string(timeouts.reply_ms) + " ms");
            break;
          case Phase::kAwaitingReply:
            finish(s, ExchangeStatus::kReplyTimeout,
                   "no reply within " + std::to_string(timeouts.reply_ms) + " ms");
            break;
          case Phase::kSettling:
          case Phase::kDelivering:
            finish(s, ExchangeStatus::kOk, {});
            break;
        }
      }
    }
    drop_finished();
  }
  return results;
}

int64_t WinPauseClock::NowMs() {
  return MonotonicMs();
}

void WinPauseClock::SleepMs(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

std::unique_ptr<AsyncExchanger> MakeAsyncExchanger() {
  return std::make_unique<WinAsyncExchanger>();
}

std::unique_ptr<PauseClock> MakePauseClock() {
  return std::make_unique<WinPauseClock>();
}

}  // namespace kvr
