#include "runtime/icmp_echo_linux.h"
#include "runtime/platform.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

namespace kvr {

namespace {

using Clock = std::chrono::steady_clock;
using Mode = IcmpEchoLinux::Mode;

// Each socket carries a few targets only, so that neither its send buffer (requests wait there
// while the neighbour is unresolved) nor its receive buffer (a burst of replies) overflows when a
// whole subnet is swept with large packets.
constexpr size_t kTargetsPerSocket = 16;
constexpr int kMaxRounds = 1000;
constexpr int kMaxPayload = 65507;
constexpr int kSliceMs = 20;
constexpr uint16_t kDiscardPort = 9;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;

std::atomic<uint32_t> next_id{0};

uint16_t FreshId() {
  // Distinct per socket, and per process, so that raw sockets tell their replies apart.
  return static_cast<uint16_t>(static_cast<uint32_t>(getpid()) * 2654435761u + next_id++);
}

int OpenSocket(Mode mode) {
  const int flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  switch (mode) {
    case Mode::kDatagram:
      return socket(AF_INET, SOCK_DGRAM | flags, IPPROTO_ICMP);
    case Mode::kRaw:
      return socket(AF_INET, SOCK_RAW | flags, IPPROTO_ICMP);
    default:
      return socket(AF_INET, SOCK_DGRAM | flags, IPPROTO_UDP);
  }
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Lets only echo replies carrying `id` through to a raw socket; every raw ICMP socket would
// otherwise receive a copy of every ICMP packet the host gets.
void AttachReplyFilter(int fd, uint16_t id) {
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = IP header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),   // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEchoReply, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // ICMP identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

int MsUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
}

// One sweep: every target gets up to `count` requests, `gap` apart, on non-blocking sockets that
// one poll loop multiplexes. Everything lives on this object, so a sweep started from a handler
// that runs inside another sweep's wait does not disturb it.
class Sweep {
 public:
  Sweep(Mode mode, EventLoop* loop, const std::vector<uint32_t>& addresses, int packet_size,
        int count, int gap_ms, int timeout_ms)
      : loop_(loop),
        addresses_(addresses),
        count_(std::clamp(count, 1, kMaxRounds)),
        gap_(std::max(gap_ms, 0)),
        timeout_(std::max(timeout_ms, 0)),
        replied_(addresses.size(), false) {
    packet_.resize(8 + static_cast<size_t>(std::clamp(packet_size, 0, kMaxPayload)));
    for (size_t i = 8; i < packet_.size(); ++i)
      packet_[i] = static_cast<uint8_t>('a' + (i - 8) % 23);
    for (size_t first = 0; first < addresses.size(); first += kTargetsPerSocket) {
      Group g;
      g.first = first;
      g.size = std::min(kTargetsPerSocket, addresses.size() - first);
      g.mode = mode;
      g.fd = OpenSocket(mode);
      if (g.fd < 0 && mode != Mode::kUdp) {
        g.mode = Mode::kUdp;  // still wakes the neighbour up
        g.fd = OpenSocket(Mode::kUdp);
      }
      if (g.mode == Mode::kRaw) {
        g.id = FreshId();
        AttachReplyFilter(g.fd, g.id);
      }
      if (g.mode != Mode::kUdp) expect_replies_ = true;
      groups_.push_back(g);
    }
  }

  ~Sweep() {
    for (auto& g : groups_) {
      if (g.fd >= 0) close(g.fd);
    }
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  std::vector<bool> Run() {
    if (addresses_.empty()) return {};
    receive_buffer_.resize(65536);
    const auto start = Clock::now();
    const auto last_send =
        start + std::chrono::milliseconds(static_cast<int64_t>(count_ - 1) * gap_);
    const auto end = expect_replies_ ? last_send + std::chrono::milliseconds(timeout_) : last_send;
    int next_round = 0;
    while (true) {
      auto now = Clock::now();
      while (next_round < count_ &&
             now >= start + std::chrono::milliseconds(static_cast<int64_t>(next_round) * gap_)) {
        for (size_t i = 0; i < addresses_.size(); ++i) {
          if (!replied_[i]) backlog_.push_back({i, next_round});
        }
        ++next_round;
      }
      SendBacklog();
      DrainAll();
      const bool all_sent = next_round == count_ && backlog_.empty();
      if (expect_replies_ &&
          std::all_of(replied_.begin(), replied_.end(), [](bool b) { return b; }))
        break;
      now = Clock::now();
      if (now >= end || (!expect_replies_ && all_sent)) break;
      auto wake = end;
      if (next_round < count_) {
        wake = std::min(wake,
                        start + std::chrono::milliseconds(static_cast<int64_t>(next_round) * gap_));
      }
      const int wait = std::min(kSliceMs, MsUntil(wake, now));
      Poll(wait);
      DrainAll();
      // Timers and input keep being handled; zero so that the loop returns at once.
      if (loop_) loop_->ProcessEventsFor(0);
    }
    DrainAll();
    return replied_;
  }

 private:
  struct Group {
    int fd = -1;
    Mode mode = Mode::kUdp;
    uint16_t id = 0;
    size_t first = 0;
    size_t size = 0;
  };
  struct Pending {
    size_t target;
    int round;
  };

  Group& GroupOf(size_t target) { return groups_[target / kTargetsPerSocket]; }

  // Sends what is due; a request the socket cannot take now stays queued for the next round.
  void SendBacklog() {
    std::deque<Pending> later;
    while (!backlog_.empty()) {
      const Pending p = backlog_.front();
      backlog_.pop_front();
      if (replied_[p.target]) continue;
      Group& g = GroupOf(p.target);
      if (g.fd < 0) continue;
      if (!SendOne(g, p)) later.push_back(p);
    }
    backlog_ = std::move(later);
  }

  // False when the request should be tried again later.
  bool SendOne(Group& g, const Pending& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(addresses_[p.target]);
    ssize_t r;
    if (g.mode == Mode::kUdp) {
      to.sin_port = htons(kDiscardPort);
      const size_t size = std::min<size_t>(packet_.size() - 8, 1472);
      r = sendto(g.fd, packet_.data() + 8, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } else {
      const size_t local = p.target - g.first;
      const auto seq = static_cast<uint16_t>(static_cast<size_t>(p.round) * g.size + local);
      packet_[0] = kEchoRequest;
      packet_[1] = 0;
      packet_[2] = packet_[3] = 0;
      // An ICMP datagram socket puts its own identifier and checksum in.
      packet_[4] = static_cast<uint8_t>(g.id >> 8);
      packet_[5] = static_cast<uint8_t>(g.id);
      packet_[6] = static_cast<uint8_t>(seq >> 8);
      packet_[7] = static_cast<uint8_t>(seq);
      if (g.mode == Mode::kRaw) {
        const uint16_t sum = Checksum(packet_.data(), packet_.size());
        packet_[2] = static_cast<uint8_t>(sum >> 8);
        packet_[3] = static_cast<uint8_t>(sum);
      }
      r = sendto(g.fd, packet_.data(), packet_.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to));
    }
    if (r >= 0) return true;
    // Any other error (no route, broadcast refused) means this request cannot go at all.
    return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR);
  }

  void Poll(int wait_ms) {
    std::vector<pollfd> fds;
    fds.reserve(groups_.size());
    for (const auto& g : groups_) {
      pollfd p{};
      p.fd = g.mode == Mode::kUdp ? -1 : g.fd;  // nothing to read on the discard trigger
      p.events = POLLIN;
      fds.push_back(p);
    }
    for (const auto& p : backlog_) {
      pollfd& f = fds[p.target / kTargetsPerSocket];
      f.fd = GroupOf(p.target).fd;
      f.events |= POLLOUT;
    }
    poll(fds.data(), fds.size(), wait_ms);
  }

  void DrainAll() {
    for (auto& g : groups_) {
      if (g.mode != Mode::kUdp && g.fd >= 0) Drain(g);
    }
  }

  void Drain(const Group& g) {
    // Bounded, in case replies keep coming faster than they are read.
    for (int n = 0; n < 4096; ++n) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t r = recvfrom(g.fd, receive_buffer_.data(), receive_buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;  // an error report queued on the socket; it is taken by this read
      }
      const uint8_t* icmp = receive_buffer_.data();
      size_t len = static_cast<size_t>(r);
      if (g.mode == Mode::kRaw) {
        if (len < 20) continue;
        const size_t ihl = static_cast<size_t>(icmp[0] & 0x0F) * 4;
        if (ihl < 20 || len < ihl) continue;
        icmp += ihl;
        len -= ihl;
      }
      if (len < 8 || icmp[0] != kEchoReply) continue;
      if (g.mode == Mode::kRaw && (icmp[4] << 8 | icmp[5]) != g.id) continue;
      const size_t seq = static_cast<size_t>(icmp[6] << 8 | icmp[7]);
      const size_t local = seq % g.size;
      if (seq / g.size >= static_cast<size_t>(count_)) continue;
      const size_t target = g.first + local;
      if (ntohl(from.sin_addr.s_addr) != addresses_[target]) continue;
      replied_[target] = true;
    }
  }

  EventLoop* loop_;
  const std::vector<uint32_t>& addresses_;
  const int count_;
  const int gap_;
  const int timeout_;
  std::vector<bool> replied_;
  std::vector<Group> groups_;
  std::deque<Pending> backlog_;
  std::vector<uint8_t> packet_;
  std::vector<uint8_t> receive_buffer_;
  bool expect_replies_ = false;
};

}  // namespace

IcmpEchoLinux::IcmpEchoLinux(EventLoop* loop, Mode mode)
    : loop_(loop), mode_(mode == Mode::kAuto ? Detect() : mode) {}

IcmpEchoLinux::Mode IcmpEchoLinux::Detect() {
  for (Mode m : {Mode::kDatagram, Mode::kRaw}) {
    const int fd = OpenSocket(m);
    if (fd >= 0) {
      close(fd);
      return m;
    }
  }
  return Mode::kUdp;
}

bool IcmpEchoLinux::Ping(uint32_t address, int packet_size, int timeout_ms) {
  return PingAll({address}, packet_size, 1, 0, timeout_ms).front();
}

std::vector<bool> IcmpEchoLinux::PingAll(const std::vector<uint32_t>& addresses, int packet_size,
                                         int count, int gap_ms, int timeout_ms) {
  Sweep sweep(mode_, loop_, addresses, packet_size, count, gap_ms, timeout_ms);
  return sweep.Run();
}

std::string IcmpEchoLinux::Method() const {
  switch (mode_) {
    case Mode::kDatagram:
      return "ICMP datagram socket";
    case Mode::kRaw:
      return "raw ICMP socket";
    default:
      return "UDP neighbour trigger";
  }
}

std::unique_ptr<IcmpEcho> MakeIcmpEcho(EventLoop* loop) {
  return std::make_unique<IcmpEchoLinux>(loop);
}

}  // namespace kvr
