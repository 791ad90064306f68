#include "runtime/neighbour_sweep_raw_linux.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "runtime/neighbour_sweep_linux.h"

namespace kvr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kArpLength = 28;  // Ethernet/IPv4 ARP payload
constexpr uint16_t kOpRequest = 1;
constexpr uint16_t kOpReply = 2;
// How often a send that the device queue refused is tried again before the address counts as
// not checked.
constexpr int kSendRetries = 50;

// Bytes on the wire of a minimal Ethernet frame: 64, preamble and gap.
constexpr int kMinimalFrameBits = 84 * 8;
// Requests sent before the replies that came meanwhile are read.
constexpr size_t kSendsPerReceive = 256;

// Protocol 0: the socket receives nothing until it is bound with the ARP protocol. Opened with a
// protocol and bound later, the kernel would unhook and hook it again, waiting for every CPU.
int OpenPacketSocket() {
  return socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// The link's speed in Mbit/s as the driver tells it; -1 when it does not (Wi-Fi, a link down).
int LinkMbps(const std::string& interface_name) {
  if (interface_name.empty() || interface_name.find('/') != std::string::npos ||
      interface_name[0] == '.') {
    return -1;
  }
  std::ifstream in("/sys/class/net/" + interface_name + "/speed");
  int mbps = -1;
  if (!(in >> mbps)) return -1;
  return mbps;
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int MsUntil(Clock::time_point t) {
  const auto now = Clock::now();
  if (t <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
}

}  // namespace

std::array<uint8_t, 28> BuildArpRequest(const MacBytes& own, uint32_t sender, uint32_t target) {
  std::array<uint8_t, kArpLength> frame{};
  Put16(frame.data(), ARPHRD_ETHER);
  Put16(frame.data() + 2, ETH_P_IP);
  frame[4] = 6;
  frame[5] = 4;
  Put16(frame.data() + 6, kOpRequest);
  std::copy(own.begin(), own.end(), frame.begin() + 8);
  Put32(frame.data() + 14, sender);
  // Target hardware address: unknown (zero).
  Put32(frame.data() + 24, target);
  return frame;
}

std::optional<ArpReply> ParseArpReply(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kArpLength) return std::nullopt;
  if (Get16(data) != ARPHRD_ETHER || Get16(data + 2) != ETH_P_IP || data[4] != 6 || data[5] != 4) {
    return std::nullopt;
  }
  if (Get16(data + 6) != kOpReply) return std::nullopt;
  ArpReply reply;
  std::copy_n(data + 8, 6, reply.mac.begin());
  reply.sender = Get32(data + 14);
  return reply;
}

int ArpRequestsPerSecond(int link_mbps) {
  if (link_mbps <= 0) return NeighbourSweepRawLinux::kRequestsPerSecond;
  const int64_t tenth = int64_t{link_mbps} * 1000000 / kMinimalFrameBits / 10;
  return static_cast<int>(std::clamp<int64_t>(tenth, NeighbourSweepRawLinux::kRequestsPerSecond,
                                              NeighbourSweepRawLinux::kMaxRequestsPerSecond));
}

ArpRequestSchedule::ArpRequestSchedule(size_t count, int timeout_ms, int passes,
                                       int requests_per_second, Clock::time_point start)
    : count_(count),
      passes_(std::max(passes, 1)),
      window_(std::max(timeout_ms, 1)),
      share_(std::max(window_ / passes_, std::chrono::milliseconds(1))),
      interval_(std::chrono::nanoseconds(1000000000) / std::max(requests_per_second, 1)),
      next_free_(start),
      listen_until_(start),
      cursor_(static_cast<size_t>(passes_), 0),
      first_at_(count) {}

std::optional<ArpRequestSchedule::Request> ArpRequestSchedule::Next(
    const std::vector<bool>& answered) {
  std::optional<Request> best;
  for (int p = 0; p < passes_; ++p) {
    size_t& c = cursor_[static_cast<size_t>(p)];
    // A later pass asks only what the pass before has asked.
    const size_t limit = p == 0 ? count_ : cursor_[static_cast<size_t>(p - 1)];
    while (c < limit && c < answered.size() && answered[c]) ++c;
    if (c >= limit) continue;
    const auto due = p == 0 ? next_free_ : std::max(first_at_[c] + share_ * p, next_free_);
    // The first pass keeps the link busy; a request asked again goes out in the first free slot
    // from its time on (late, it is listened to for longer).
    if (!best || due < best->due) best = Request{c, p, due};
  }
  return best;
}

void ArpRequestSchedule::Sent(const Request& request, Clock::time_point at) {
  if (request.pass == 0) first_at_[request.slot] = at;
  listen_until_ = std::max({listen_until_, first_at_[request.slot] + window_, at + share_});
  // Up to a millisecond's worth of requests may go out at once after a pause.
  next_free_ = std::max(next_free_, at - std::chrono::milliseconds(1)) + interval_;
  ++cursor_[static_cast<size_t>(request.pass)];
}

bool NeighbourSweepRawLinux::Permitted() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_RAW)].effective & CAP_TO_MASK(CAP_NET_RAW)) != 0;
}

std::unique_ptr<NeighbourSweepRawLinux> NeighbourSweepRawLinux::Open() {
  // The capability first; then the socket the sweep uses is the test, for the capability alone
  // does not tell (a network namespace of another user), and closing a packet socket opened
  // only to see would wait for every CPU.
  if (!Permitted()) return nullptr;
  auto sweep = std::make_unique<NeighbourSweepRawLinux>();
  if (!sweep->OpenSocket()) return nullptr;
  return sweep;
}

bool NeighbourSweepRawLinux::OpenSocket() {
  if (fd_ < 0) fd_ = OpenPacketSocket();
  return fd_ >= 0;
}

NeighbourSweepRawLinux::~NeighbourSweepRawLinux() {
  Stop();
  if (fd_ >= 0) close(fd_);
}

void NeighbourSweepRawLinux::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

std::string NeighbourSweepRawLinux::Method() const {
  return interface_name_.empty() ? "raw ARP" : "raw ARP on " + interface_name_;
}

bool NeighbourSweepRawLinux::Start(const std::vector<uint32_t>& hosts, uint32_t source,
                                   int timeout_ms, int passes, std::string* error) {
  Stop();
  hosts_ = hosts;
  to_ask_.clear();
  pending_.clear();
  unchecked_.clear();
  unchecked_reason_.clear();
  finished_ = false;
  stop_ = false;
  timeout_ms_ = std::max(timeout_ms, 1);
  passes_ = std::max(passes, 1);

  const auto interfaces = ReadLinkInterfaces();
  const LinkInterface* li = PickSweepInterface(interfaces, hosts, source);
  interface_name_ = li ? li->name : "";
  if (!li || !li->has_mac) {
    // No link to ask on: nothing is on a local link, so nothing resolves.
    finished_ = true;
    return true;
  }
  ifindex_ = li->ifindex;
  own_mac_ = li->mac;
  sender_ = source;
  if (sender_ == 0) {
    for (const auto& net : li->nets) {
      if (std::any_of(hosts.begin(), hosts.end(), [&](uint32_t h) { return net.Holds(h); })) {
        sender_ = net.address;
        break;
      }
    }
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    const uint32_t h = hosts[i];
    if (li->Owns(h)) {
      pending_.push_back({i, own_mac_});  // the kernel never asks the link for its own address
    } else if (li->OnLink(h)) {
      to_ask_.push_back(i);
    }
  }

  requests_per_second_ = ArpRequestsPerSecond(LinkMbps(interface_name_));
  if (!OpenSocket()) {
    if (error) *error = std::string("cannot open a raw link-layer socket: ") + strerror(errno);
    return false;
  }
  sockaddr_ll bind_to{};
  bind_to.sll_family = AF_PACKET;
  bind_to.sll_protocol = htons(ETH_P_ARP);
  bind_to.sll_ifindex = ifindex_;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof(bind_to)) != 0) {
    if (error) *error = "cannot listen for ARP on " + interface_name_ + ": " + strerror(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  // Room for the replies of a whole burst.
  const int buffer = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  thread_ = std::thread([this] { Run(); });
  return true;
}

void NeighbourSweepRawLinux::Run() {
  std::unordered_map<uint32_t, size_t> slot_of;
  for (size_t slot = 0; slot < to_ask_.size(); ++slot) slot_of.emplace(hosts_[to_ask_[slot]], slot);
  std::vector<bool> answered(to_ask_.size(), false);
  std::vector<bool> sent(to_ask_.size(), false);
  size_t answered_count = 0;
  int send_errno = 0;

  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stop_;
  };
  auto receive = [&] {
    uint8_t buf[256];
    std::vector<SweepAnswer> fresh;
    while (true) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n < 0) break;
      const auto reply = ParseArpReply(buf, static_cast<size_t>(n));
      if (!reply) continue;
      const auto it = slot_of.find(reply->sender);
      if (it == slot_of.end() || answered[it->second]) continue;
      answered[it->second] = true;
      ++answered_count;
      fresh.push_back({to_ask_[it->second], reply->mac});
    }
    if (!fresh.empty()) {
      std::lock_guard lock(mutex_);
      pending_.insert(pending_.end(), fresh.begin(), fresh.end());
      changed_.notify_all();
    }
  };
  auto listen_until = [&](Clock::time_point until) {
    while (!stopping() && answered_count < to_ask_.size()) {
      const int ms = MsUntil(until);
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, std::min(ms, 20));
      receive();
      if (ms == 0) return;
    }
  };

  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = ifindex_;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);

  ArpRequestSchedule schedule(to_ask_.size(), timeout_ms_, passes_, requests_per_second_,
                              Clock::now());
  size_t since_receive = 0;
  while (!stopping()) {
    const auto request = schedule.Next(answered);
    if (!request) break;
    // The thread sleeps (listening) until the request is due; replies meanwhile may spare it.
    if (request->due > Clock::now() + std::chrono::milliseconds(1)) {
      listen_until(request->due - std::chrono::milliseconds(1));
      continue;
    }
    const size_t slot = request->slot;
    const auto frame = BuildArpRequest(own_mac_, sender_, hosts_[to_ask_[slot]]);
    for (int attempt = 0; attempt <= kSendRetries; ++attempt) {
      if (sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) == static_cast<ssize_t>(frame.size())) {
        sent[slot] = true;
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
        send_errno = errno;
        break;
      }
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 1);
      receive();
    }
    schedule.Sent(*request, Clock::now());
    if (++since_receive == kSendsPerReceive) {
      receive();
      since_receive = 0;
    }
  }
  listen_until(schedule.ListenUntil());

  {
    std::lock_guard lock(mutex_);
    for (size_t slot = 0; slot < to_ask_.size(); ++slot) {
      if (!answered[slot] && !sent[slot]) unchecked_.push_back(to_ask_[slot]);
    }
    if (!unchecked_.empty()) {
      unchecked_reason_ = send_errno != 0 ? std::string("send failed: ") + strerror(send_errno)
                                          : "send failed: the interface queue stayed full";
    }
    finished_ = true;
    changed_.notify_all();
  }
  // Closing a packet socket waits for every CPU: here, while the caller goes on with the answers.
  close(fd_);
  fd_ = -1;
}

bool NeighbourSweepRawLinux::Next(int wait_ms, std::vector<SweepAnswer>* answers) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(std::max(wait_ms, 0)),
                    [this] { return !pending_.empty() || finished_; });
  answers->insert(answers->end(), pending_.begin(), pending_.end());
  pending_.clear();
  return !finished_;
}

std::vector<size_t> NeighbourSweepRawLinux::Unchecked() const {
  std::lock_guard lock(mutex_);
  return unchecked_;
}

std::string NeighbourSweepRawLinux::UncheckedReason() const {
  std::lock_guard lock(mutex_);
  return unchecked_reason_;
}

}  // namespace kvr
