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
    case EPIPE:
      return "connection closed by the device";
    default:
      return std::strerror(err);
  }
}

enum class Phase { kConnecting, kWriting, kAwaitingReply, kSettling, kDelivering };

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
  int pending = 0;
  if (ioctl(fd, SIOCOUTQ, &pending) != 0 || pending < 0) return 0;
  return static_cast<size_t>(pending);
}

// One call of ExchangeMany: the requests waiting, the connections open, the results.
class ExchangeRun {
 public:
  ExchangeRun(const std::vector<ExchangeRequest>& requests, const ExchangeTimeouts& timeouts,
              const ExchangeObserver& observer)
      : requests_(requests), timeouts_(timeouts), observer_(observer), results_(requests.size()) {
    for (size_t i = 0; i < requests.size(); ++i) waiting_.push_back(i);
  }

  std::vector<ExchangeResult> Run(size_t limit) {
    while (!waiting_.empty() || !active_.empty()) {
      while (!waiting_.empty() && active_.size() < limit) {
        if (!Start(waiting_.front())) break;
        waiting_.pop_front();
      }
      // Requests that finished while starting leave closed slots behind.
      DropFinished();
      if (active_.empty()) continue;
      std::vector<pollfd> fds;
      const int wait = PollSet(fds);
      const int ready = poll(fds.data(), fds.size(), wait);
      if (ready < 0 && errno != EINTR) {
        const std::string why = ErrorText(errno);
        for (Slot& s : active_) Finish(s, ExchangeStatus::kConnectFailed, why);
        active_.clear();
        continue;
      }
      const int64_t now = MonotonicMs();
      for (size_t i = 0; i < active_.size(); ++i) {
        Slot& s = active_[i];
        const short ev = ready > 0 ? fds[i].revents : short{0};
        if (ev != 0) {
          Advance(s, now);
          if (s.fd < 0) continue;
        } else if (s.phase == Phase::kDelivering) {
          CheckDelivery(s, false);
        }
        if (MonotonicMs() >= s.deadline) Expire(s);
      }
      DropFinished();
    }
    return std::move(results_);
  }

 private:
  void Finish(Slot& slot, ExchangeStatus status, std::string error) {
    if (slot.fd >= 0) close(slot.fd);
    slot.fd = -1;
    ExchangeResult& r = results_[slot.index];
    r.status = status;
    r.error = std::move(error);
    if (observer_.on_done) observer_.on_done(slot.index, r);
  }

  void DropFinished() {
    active_.erase(
        std::remove_if(active_.begin(), active_.end(), [](const Slot& s) { return s.fd < 0; }),
        active_.end());
  }

  // Starts the next waiting request; false when the system has no socket to spare right now.
  bool Start(size_t index) {
    const ExchangeRequest& req = requests_[index];
    Slot slot;
    slot.index = index;
    slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      if ((errno == EMFILE || errno == ENFILE) && !active_.empty()) return false;
      Finish(slot, ExchangeStatus::kConnectFailed, ErrorText(errno));
      return true;
    }
    const int one = 1;
    setsockopt(slot.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(req.port);
    sa.sin_addr.s_addr = htonl(req.address);
    slot.deadline = MonotonicMs() + timeouts_.connect_ms;
    if (connect(slot.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      slot.phase = Phase::kWriting;
      slot.deadline = MonotonicMs() + timeouts_.reply_ms;
    } else if (errno != EINPROGRESS) {
      const int err = errno;
      Finish(slot, err == ECONNREFUSED ? ExchangeStatus::kRefused : ExchangeStatus::kConnectFailed,
             ErrorText(err));
      return true;
    }
    active_.push_back(slot);
    return true;
  }

  // What to poll each open connection for; answers how long the poll may wait.
  int PollSet(std::vector<pollfd>& fds) const {
    fds.resize(active_.size());
    int64_t next_deadline = active_.front().deadline;
    for (size_t i = 0; i < active_.size(); ++i) {
      const Slot& s = active_[i];
      fds[i].fd = s.fd;
      fds[i].events =
          (s.phase == Phase::kConnecting || s.phase == Phase::kWriting) ? POLLOUT : POLLIN;
      next_deadline = std::min(next_deadline, s.deadline);
      // Acknowledgements wake no poll: look again soon.
      if (s.phase == Phase::kDelivering && !s.acknowledged) {
        next_deadline = std::min(next_deadline, MonotonicMs() + 5);
      }
    }
    return static_cast<int>(std::clamp<int64_t>(next_deadline - MonotonicMs(), 0, 1000));
  }

  // The connection has an event: on with its phase.
  void Advance(Slot& s, int64_t now) {
    switch (s.phase) {
      case Phase::kConnecting: {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Finish(s, err == ECONNREFUSED ? ExchangeStatus::kRefused : ExchangeStatus::kConnectFailed,
                 ErrorText(err));
          return;
        }
        s.phase = Phase::kWriting;
        s.deadline = now + timeouts_.reply_ms;
        WriteSome(s);
        return;
      }
      case Phase::kWriting:
        WriteSome(s);
        return;
      case Phase::kDelivering:
        CheckDelivery(s, true);
        return;
      case Phase::kAwaitingReply:
      case Phase::kSettling:
        ReadSome(s);
        return;
    }
  }

  // Writes what the socket takes; moves on once everything is out.
  void WriteSome(Slot& slot) {
    const ExchangeRequest& req = requests_[slot.index];
    const size_t piece = req.chunk_size == 0 ? req.data.size() : req.chunk_size;
    while (slot.written < req.data.size()) {
      const size_t n = std::min(piece, req.data.size() - slot.written);
      const ssize_t sent = send(slot.fd, req.data.data() + slot.written, n, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        Finish(slot, ExchangeStatus::kWriteFailed, ErrorText(errno));
        return;
      }
      slot.written += static_cast<size_t>(sent);
      slot.deadline = MonotonicMs() + timeouts_.reply_ms;
      if (observer_.on_progress) observer_.on_progress(slot.index, slot.written);
    }
    if (!req.expect_reply) {
      if (!req.confirm_delivery) {
        Finish(slot, ExchangeStatus::kOk, {});
        return;
      }
      slot.phase = Phase::kDelivering;
      slot.deadline = MonotonicMs() + timeouts_.reply_ms;
      return;
    }
    slot.phase = Phase::kAwaitingReply;
    slot.deadline = MonotonicMs() + timeouts_.reply_ms;
  }

  void ReadSome(Slot& slot) {
    const ExchangeRequest& req = requests_[slot.index];
    ExchangeResult& r = results_[slot.index];
    uint8_t buf[2048];
    for (;;) {
      const ssize_t got = recv(slot.fd, buf, sizeof buf, 0);
      if (got > 0) {
        const size_t room = req.max_reply > r.reply.size() ? req.max_reply - r.reply.size() : 0;
        r.reply.insert(r.reply.end(), buf, buf + std::min(room, static_cast<size_t>(got)));
        if (slot.phase == Phase::kAwaitingReply) {
          slot.phase = Phase::kSettling;
          slot.deadline = MonotonicMs() + req.settle_ms;
        }
        if ((req.complete_at > 0 && r.reply.size() >= req.complete_at) ||
            r.reply.size() >= req.max_reply) {
          Finish(slot, ExchangeStatus::kOk, {});
          return;
        }
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Closed or reset: what came before it is the reply.
      const int err = got < 0 ? errno : EPIPE;
      if (!r.reply.empty()) {
        Finish(slot, ExchangeStatus::kOk, {});
      } else {
        Finish(slot, ExchangeStatus::kReadFailed, ErrorText(err));
      }
      return;
    }
  }

  // A delivery being confirmed: the peer's close ends it well, a reset or an error badly.
  void CheckDelivery(Slot& slot, bool readable) {
    const ExchangeRequest& req = requests_[slot.index];
    if (readable) {
      uint8_t buf[512];
      for (;;) {
        const ssize_t got = recv(slot.fd, buf, sizeof buf, 0);
        if (got > 0) continue;  // nothing is expected; what comes is dropped
        if (got == 0) {
          if (req.close_refuses) {
            Finish(slot, ExchangeStatus::kNotConfirmed,
                   "the device closed the connection instead of taking the data");
          } else if (Unacknowledged(slot.fd) == 0) {
            Finish(slot, ExchangeStatus::kOk, {});
          } else {
            Finish(slot, ExchangeStatus::kWriteFailed,
                   "the device closed the connection before it took every byte");
          }
          return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        Finish(slot,
               req.close_refuses ? ExchangeStatus::kNotConfirmed : ExchangeStatus::kWriteFailed,
               ErrorText(errno));
        return;
      }
    }
    if (!slot.acknowledged && Unacknowledged(slot.fd) == 0) {
      slot.acknowledged = true;
      slot.deadline = MonotonicMs() + req.settle_ms;
    }
  }

  // The connection's deadline has passed: how that ends it depends on its phase.
  void Expire(Slot& s) {
    switch (s.phase) {
      case Phase::kConnecting:
        Finish(s, ExchangeStatus::kConnectFailed,
               "no connection within " + std::to_string(timeouts_.connect_ms) + " ms");
        break;
      case Phase::kWriting:
        Finish(s, ExchangeStatus::kWriteFailed,
               "send stalled for " + std::to_string(timeouts_.reply_ms) + " ms");
        break;
      case Phase::kAwaitingReply:
        Finish(s, ExchangeStatus::kReplyTimeout,
               "no reply within " + std::to_string(timeouts_.reply_ms) + " ms");
        break;
      case Phase::kSettling:
        Finish(s, ExchangeStatus::kOk, {});
        break;
      case Phase::kDelivering:
        if (s.acknowledged) {
          Finish(s, ExchangeStatus::kOk, {});
        } else {
          Finish(s, ExchangeStatus::kWriteFailed,
                 "the device took not every byte within " + std::to_string(timeouts_.reply_ms) +
                     " ms");
        }
        break;
    }
  }

  const std::vector<ExchangeRequest>& requests_;
  const ExchangeTimeouts& timeouts_;
  const ExchangeObserver& observer_;
  std::vector<ExchangeResult> results_;
  std::deque<size_t> waiting_;
  std::vector<Slot> active_;
};

}  // namespace

std::vector<ExchangeResult> AsyncExchangerLinux::ExchangeMany(
    const std::vector<ExchangeRequest>& requests, int concurrency, const ExchangeTimeouts& timeouts,
    const ExchangeObserver& observer) {
  return ExchangeRun(requests, timeouts, observer)
      .Run(static_cast<size_t>(std::max(concurrency, 1)));
}

int64_t PauseClockLinux::NowMs() {
  return MonotonicMs();
}

void PauseClockLinux::SleepMs(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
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
