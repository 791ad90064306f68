/*
 * Runs many TCP connections on the calling thread with non-blocking sockets and one poll loop. A
 * request waits in a queue, then holds a Slot that goes through connecting and writing, and from
 * there to a reply, a confirmed delivery or straight to its end. Each slot has one deadline, which
 * is set anew as it changes phase or makes progress in writing. The finish helper settles a
 * result, closes the socket and sets fd to -1. The loop therefore checks fd after a helper has
 * run, and drops closed slots at the end of a round.
 */
#include "runtime/async_exchange_linux.h"
#include "runtime/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

namespace kvr {

namespace {

int64_t MonotonicMs() {
  timespec ts{};
  // Deadlines use the monotonic clock so that a change of the system time cannot stretch or cut
  // them.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::string ErrorText(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNRESET:
      return "connection reset by the device";
    // Also used by read_some for an orderly close, which brings no errno of its own.
    case EPIPE:
      return "connection closed by the device";
    default:
      return std::strerror(err);
  }
}

enum class Phase { kConnecting, kWriting, kAwaitingReply, kSettling, kDelivering };

// The state of one open connection. The deadline is an absolute time in monotonic milliseconds,
// and fd is -1 once the request is finished.
struct Slot {
  size_t index = 0;
  int fd = -1;
  Phase phase = Phase::kConnecting;
  int64_t deadline = 0;
  size_t written = 0;
  bool acknowledged = false;  // kDelivering: the peer acknowledged every byte
};

// Bytes written that the peer has not acknowledged yet.
size_t Unacknowledged(int fd) {
  // SIOCOUTQ counts the bytes still in the send queue, unsent or unacknowledged. A count of zero
  // speaks for the peer's TCP, not for the program behind it having read the data.
  int pending = 0;
  if (ioctl(fd, SIOCOUTQ, &pending) != 0 || pending < 0) return 0;
  return static_cast<size_t>(pending);
}

}  // namespace

std::vector<ExchangeResult> AsyncExchangerLinux::ExchangeMany(
    const std::vector<ExchangeRequest>& requests, int concurrency, const ExchangeTimeouts& timeouts,
    const ExchangeObserver& observer) {
  // Indexed like requests, so results keep the request order whatever order the connections end
  // in.
  std::vector<ExchangeResult> results(requests.size());
  std::deque<size_t> waiting;
  for (size_t i = 0; i < requests.size(); ++i) waiting.push_back(i);
  std::vector<Slot> active;
  const size_t limit = static_cast<size_t>(std::max(concurrency, 1));

  auto finish = [&](Slot& slot, ExchangeStatus status, std::string error) {
    if (slot.fd >= 0) close(slot.fd);
    slot.fd = -1;
    ExchangeResult& r = results[slot.index];
    r.status = status;
    r.error = std::move(error);
    // Called on this thread from inside the loop, so a slow observer delays all other connections.
    if (observer.on_done) observer.on_done(slot.index, r);
  };

  // Starts the next waiting request; false when the system has no socket to spare right now.
  auto start = [&](size_t index) -> bool {
    const ExchangeRequest& req = requests[index];
    Slot slot;
    slot.index = index;
    slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      // Waiting helps only if another connection can give its descriptor back. With none active
      // the request fails here, or the loop would never end.
      if ((errno == EMFILE || errno == ENFILE) && !active.empty()) return false;
      finish(slot, ExchangeStatus::kConnectFailed, ErrorText(errno));
      return true;
    }
    const int one = 1;
    // Small pieces go out at once and do not wait for earlier ones to be acknowledged.
    setsockopt(slot.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(req.port);
    sa.sin_addr.s_addr = htonl(req.address);
    slot.deadline = MonotonicMs() + timeouts.connect_ms;
    // The connection can be made at once; the slot then skips the connecting phase and its
    // deadline becomes that of a write.
    if (connect(slot.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      slot.phase = Phase::kWriting;
      slot.deadline = MonotonicMs() + timeouts.reply_ms;
    } else if (errno != EINPROGRESS) {
      const int err = errno;
      finish(slot, err == ECONNREFUSED ? ExchangeStatus::kRefused : ExchangeStatus::kConnectFailed,
             ErrorText(err));
      return true;
    }
    active.push_back(slot);
    return true;
  };

  // Writes what the socket takes; moves on once everything is out.
  auto write_some = [&](Slot& slot) {
    const ExchangeRequest& req = requests[slot.index];
    // With 2500 bytes and a chunk size of 1000 the sends ask for 1000, 1000 and 500. Empty data
    // skips the loop and goes on to the next phase.
    const size_t piece = req.chunk_size == 0 ? req.data.size() : req.chunk_size;
    while (slot.written < req.data.size()) {
      const size_t n = std::min(piece, req.data.size() - slot.written);
      // MSG_NOSIGNAL makes a closed connection return EPIPE; otherwise SIGPIPE could end the
      // process.
      const ssize_t sent = send(slot.fd, req.data.data() + slot.written, n, MSG_NOSIGNAL);
      if (sent < 0) {
        // The socket buffer is full. written keeps the position, and the next POLLOUT resumes
        // there.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        finish(slot, ExchangeStatus::kWriteFailed, ErrorText(errno));
        return;
      }
      slot.written += static_cast<size_t>(sent);
      // Renewed with each accepted piece, so the limit applies to a stall and not to the whole
      // transfer.
      slot.deadline = MonotonicMs() + timeouts.reply_ms;
      if (observer.on_progress) observer.on_progress(slot.index, slot.written);
    }
    if (!req.expect_reply) {
      if (!req.confirm_delivery) {
        finish(slot, ExchangeStatus::kOk, {});
        return;
      }
      slot.phase = Phase::kDelivering;
      slot.deadline = MonotonicMs() + timeouts.reply_ms;
      return;
    }
    slot.phase = Phase::kAwaitingReply;
    slot.deadline = MonotonicMs() + timeouts.reply_ms;
  };

  auto read_some = [&](Slot& slot) {
    const ExchangeRequest& req = requests[slot.index];
    ExchangeResult& r = results[slot.index];
    uint8_t buf[2048];
    for (;;) {
      const ssize_t got = recv(slot.fd, buf, sizeof buf, 0);
      if (got > 0) {
        // With max_reply 1024 and 1000 bytes stored, a read of 100 keeps 24, and the size check
        // below then ends the request.
        const size_t room = req.max_reply > r.reply.size() ? req.max_reply - r.reply.size() : 0;
        r.reply.insert(r.reply.end(), buf, buf + std::min(room, static_cast<size_t>(got)));
        // Only the first bytes start the settle time; later ones do not extend it, so a peer that
        // keeps sending cannot hold the slot open.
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
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Closed or reset: what came before it is the reply.
      const int err = got < 0 ? errno : EPIPE;
      if (!r.reply.empty()) {
        finish(slot, ExchangeStatus::kOk, {});
      } else {
        finish(slot, ExchangeStatus::kReadFailed, ErrorText(err));
      }
      return;
    }
  };

  // A delivery being confirmed: the peer's close ends it well, a reset or an error badly.
  auto check_delivery = [&](Slot& slot, bool readable) {
    const ExchangeRequest& req = requests[slot.index];
    if (readable) {
      uint8_t buf[512];
      for (;;) {
        const ssize_t got = recv(slot.fd, buf, sizeof buf, 0);
        if (got > 0) continue;  // nothing is expected; what comes is dropped
        if (got == 0) {
          // A close alone does not prove delivery: bytes still in the send queue at this point
          // turn it into a failed write.
          if (Unacknowledged(slot.fd) == 0) {
            finish(slot, ExchangeStatus::kOk, {});
          } else {
            finish(slot, ExchangeStatus::kWriteFailed,
                   "the device closed the connection before it took every byte");
          }
          return;
        }
        // Leaves only the read loop, as the acknowledgement check below still has to run.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        finish(slot, ExchangeStatus::kWriteFailed, ErrorText(errno));
        return;
      }
    }
    // Done once per slot, so the settle time starts at the first full acknowledgement and later
    // calls do not push it back.
    if (!slot.acknowledged && Unacknowledged(slot.fd) == 0) {
      slot.acknowledged = true;
      slot.deadline = MonotonicMs() + req.settle_ms;
    }
  };

  while (!waiting.empty() || !active.empty()) {
    while (!waiting.empty() && active.size() < limit) {
      // On false the request stays at the front of the queue and is tried again in the next round.
      if (!start(waiting.front())) break;
      waiting.pop_front();
    }
    // Requests that finished while starting leave closed slots behind; drop them.
    active.erase(
        std::remove_if(active.begin(), active.end(), [](const Slot& s) { return s.fd < 0; }),
        active.end());
    // Happens only when the last requests all ended while starting. The queue is empty too by
    // then, so this ends the outer loop and front() below always has a slot.
    if (active.empty()) continue;

    std::vector<pollfd> fds(active.size());
    int64_t next_deadline = active.front().deadline;
    for (size_t i = 0; i < active.size(); ++i) {
      fds[i].fd = active[i].fd;
      fds[i].events = (active[i].phase == Phase::kConnecting || active[i].phase == Phase::kWriting)
                          ? POLLOUT
                          : POLLIN;
      next_deadline = std::min(next_deadline, active[i].deadline);
      // Acknowledgements wake no poll: look again soon.
      if (active[i].phase == Phase::kDelivering && !active[i].acknowledged) {
        next_deadline = std::min(next_deadline, MonotonicMs() + 5);
      }
    }
    // A deadline already past gives 0, so poll returns at once. Longer waits are cut to 1000 ms
    // and go on in the next round.
    const int64_t wait = std::clamp<int64_t>(next_deadline - MonotonicMs(), 0, 1000);
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait));
    // Such an error fails the active requests only; those still queued are started afterwards.
    // After EINTR the round goes on without events, so deadlines are still checked.
    if (ready < 0 && errno != EINTR) {
      const std::string why = ErrorText(errno);
      for (Slot& s : active) finish(s, ExchangeStatus::kConnectFailed, why);
      active.clear();
      continue;
    }
    const int64_t now = MonotonicMs();
    for (size_t i = 0; i < active.size(); ++i) {
      Slot& s = active[i];
      const short ev = ready > 0 ? fds[i].revents : short{0};
      if (ev != 0) {
        if (s.phase == Phase::kConnecting) {
          // POLLOUT says only that the connection attempt has ended; SO_ERROR tells whether it
          // succeeded.
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            finish(s,
                   err == ECONNREFUSED ? ExchangeStatus::kRefused : ExchangeStatus::kConnectFailed,
                   ErrorText(err));
            continue;
          }
          s.phase = Phase::kWriting;
          s.deadline = now + timeouts.reply_ms;
          // A fresh connection normally has buffer space, so the first write does not wait for
          // another poll.
          write_some(s);
        } else if (s.phase == Phase::kWriting) {
          write_some(s);
        } else if (s.phase == Phase::kDelivering) {
          check_delivery(s, true);
        } else {
          read_some(s);
        }
        if (s.fd < 0) continue;
      } else if (s.phase == Phase::kDelivering) {
        check_delivery(s, false);
      }
      // Checked after the events, with the clock read again, so data that came in time wins and
      // deadlines just renewed are respected.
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
            // Running out of settle time is the normal end of a reply whose length is not known
            // beforehand.
            finish(s, ExchangeStatus::kOk, {});
            break;
          case Phase::kDelivering:
            // Once all is acknowledged the deadline is the end of the settle time, so reaching it
            // is a success.
            if (s.acknowledged) {
              finish(s, ExchangeStatus::kOk, {});
            } else {
              finish(s, ExchangeStatus::kWriteFailed,
                     "the device took not every byte within " + std::to_string(timeouts.reply_ms) +
                         " ms");
            }
            break;
        }
      }
    }
    // Closed slots are removed only after the loop, because fds[i] and active[i] must refer to the
    // same connection throughout it.
    active.erase(
        std::remove_if(active.begin(), active.end(), [](const Slot& s) { return s.fd < 0; }),
        active.end());
  }
  return results;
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
