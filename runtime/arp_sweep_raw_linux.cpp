/*
 * Finds the MAC addresses of on-link hosts by broadcasting ARP requests on a packet socket, and
 * hands answers out while the sweep is still running. Start picks the interface, sorts the hosts,
 * binds the socket and launches the thread last, so the fields it fills need no lock. The thread
 * sends in paced passes and reads replies between sends. Answers cross to the caller through
 * pending_ under mutex_, and Next empties it. Stop joins the thread before closing the socket that
 * the thread uses.
 */
#include "runtime/arp_sweep_raw_linux.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "runtime/neighbour_sweep_linux.h"

namespace kvr {

namespace {

using Clock = std::chrono::steady_clock;

// Eight fixed bytes, then a 6-byte MAC and a 4-byte IPv4 address for both sender and target: 8 + 2
// * 10 = 28.
constexpr size_t kArpLength = 28;  // Ethernet/IPv4 ARP payload
constexpr uint16_t kOpRequest = 1;
constexpr uint16_t kOpReply = 2;
// How often a send that the device queue refused is tried again before the address counts as
// not checked.
constexpr int kSendRetries = 50;

int OpenPacketSocket() {
  // With SOCK_DGRAM the kernel adds and strips the Ethernet header, so buffers begin at the ARP
  // payload and the offsets below count from there.
  return socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  // Most significant byte first on any CPU: 0xC0A80102 is stored as C0 A8 01 02.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  // The casts come before the shifts so that a first byte of 128 or more does not shift into the
  // sign bit of an int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int MsUntil(Clock::time_point t) {
  const auto now = Clock::now();
  if (t <= now) return 0;
  // Rounded up, so 0.3 ms left gives 1 and not 0; zero is returned only once the time has come.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
}

}  // namespace

std::array<uint8_t, 28> BuildArpRequest(const MacBytes& own, uint32_t sender, uint32_t target) {
  // Zero-filled first; bytes 18 to 23, the target MAC, are not written afterwards.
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
  // Longer input is accepted because Ethernet pads short frames, so a reply can arrive with bytes
  // after the 28.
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

bool RawArpSweep::Permitted() {
  // Permission is tested by really opening the socket, so any failure to open it counts as not
  // permitted.
  const int fd = OpenPacketSocket();
  if (fd < 0) return false;
  close(fd);
  return true;
}

RawArpSweep::~RawArpSweep() {
  Stop();
}

void RawArpSweep::Stop() {
  {
    // The lock is released before the join: the thread takes the same mutex to read stop_, so
    // joining under it would deadlock.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string RawArpSweep::Method() const {
  return interface_name_.empty() ? "raw ARP" : "raw ARP on " + interface_name_;
}

bool RawArpSweep::Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms,
                        int passes, std::string* error) {
  // An earlier sweep has to end first, as its thread reads the fields that are rewritten below.
  Stop();
  hosts_ = hosts;
  to_ask_.clear();
  pending_.clear();
  unchecked_.clear();
  unchecked_reason_.clear();
  finished_ = false;
  stop_ = false;
  timeout_ms_ = std::max(timeout_ms, 1);
  // Run divides the time-out by this, so it must not be zero.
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
  // A source of 0 means choose one: the address of the first network on the interface that holds
  // any of the hosts.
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
    // Answers carry the position in hosts, not the address. An address that is off the link enters
    // neither list, so it is neither answered nor reported as unchecked.
    if (li->Owns(h)) {
      pending_.push_back({i, own_mac_});  // the kernel never asks the link for its own address
    } else if (li->OnLink(h)) {
      to_ask_.push_back(i);
    }
  }

  fd_ = OpenPacketSocket();
  if (fd_ < 0) {
    if (error) *error = std::string("cannot open a raw link-layer socket: ") + strerror(errno);
    return false;
  }
  sockaddr_ll bind_to{};
  bind_to.sll_family = AF_PACKET;
  bind_to.sll_protocol = htons(ETH_P_ARP);
  // Binding to the interface keeps ARP traffic of other links out of the replies.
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

void RawArpSweep::Run() {
  std::unordered_map<uint32_t, size_t> index_of;
  for (size_t i : to_ask_) index_of.emplace(hosts_[i], i);
  std::vector<bool> answered(hosts_.size(), false);
  std::vector<bool> sent(hosts_.size(), false);
  int send_errno = 0;

  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stop_;
  };
  // Reads until the non-blocking socket has nothing left. Only the first reply from an address
  // that was asked counts. New answers are gathered first, so the mutex is taken once per drain
  // and not once per packet.
  auto receive = [&] {
    uint8_t buf[256];
    std::vector<SweepAnswer> fresh;
    while (true) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n < 0) break;
      const auto reply = ParseArpReply(buf, static_cast<size_t>(n));
      if (!reply) continue;
      const auto it = index_of.find(reply->sender);
      if (it == index_of.end() || answered[it->second]) continue;
      answered[it->second] = true;
      fresh.push_back({it->second, reply->mac});
    }
    if (!fresh.empty()) {
      std::lock_guard lock(mutex_);
      pending_.insert(pending_.end(), fresh.begin(), fresh.end());
      changed_.notify_all();
    }
  };
  auto listen_until = [&](Clock::time_point until) {
    while (!stopping()) {
      const int ms = MsUntil(until);
      pollfd p{fd_, POLLIN, 0};
      // Slices of at most 20 ms let a stop request be noticed soon, even in a long wait.
      poll(&p, 1, std::min(ms, 20));
      receive();
      // Checked after receive, so replies already queued are still read when the time is up.
      if (ms == 0) return;
    }
  };
  auto all_answered = [&] {
    return std::all_of(to_ask_.begin(), to_ask_.end(), [&](size_t i) { return answered[i]; });
  };

  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = ifindex_;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);

  // The window is split evenly: 3000 ms in 3 passes gives each 1000 ms.
  const auto share = std::chrono::milliseconds(std::max(timeout_ms_ / passes_, 1));
  // At 20000 requests per second this is 50 microseconds.
  const auto interval = std::chrono::nanoseconds(1000000000 / kRequestsPerSecond);
  auto pass_start = Clock::now();
  auto last_send = pass_start;
  for (int pass = 0; pass < passes_ && !stopping() && !all_answered(); ++pass) {
    if (pass > 0) {
      // Each address is asked again no sooner than a share of the window after its last request.
      listen_until(std::max(pass_start + share, last_send));
      pass_start = Clock::now();
    }
    size_t k = 0;
    for (size_t i : to_ask_) {
      if (answered[i]) continue;
      if (stopping()) break;
      // k counts only the addresses asked in this pass, so answered ones leave no gap: the request
      // with k = 200 is due 10 ms after the pass began.
      const auto due = pass_start + interval * k++;
      // Up to a millisecond's worth of requests goes out at once; the thread sleeps (listening)
      // in between.
      if (Clock::now() + std::chrono::milliseconds(1) < due) {
        listen_until(due - std::chrono::milliseconds(1));
      }
      const auto frame = BuildArpRequest(own_mac_, sender_, hosts_[i]);
      for (int attempt = 0; attempt <= kSendRetries; ++attempt) {
        if (sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) == static_cast<ssize_t>(frame.size())) {
          sent[i] = true;
          break;
        }
        // A full queue or an interrupted call is worth another try. Any other error ends the
        // attempts for this address in this pass, and its errno is kept for the reason text.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
          send_errno = errno;
          break;
        }
        // Waits up to 1 ms for room, then reads replies so that they do not pile up during the
        // retries.
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 1);
        receive();
      }
      last_send = Clock::now();
    }
  }
  // The last addresses asked also get a full share of the window to answer.
  if (!all_answered()) listen_until(last_send + share);

  std::lock_guard lock(mutex_);
  for (size_t i : to_ask_) {
    // One request that went out in any pass is enough to count as checked; a host that stayed
    // silent is simply missing from the answers.
    if (!answered[i] && !sent[i]) unchecked_.push_back(i);
  }
  if (!unchecked_.empty()) {
    unchecked_reason_ = send_errno != 0 ? std::string("send failed: ") + strerror(send_errno)
                                        : "send failed: the interface queue stayed full";
  }
  finished_ = true;
  changed_.notify_all();
}

bool RawArpSweep::Next(int wait_ms, std::vector<SweepAnswer>* answers) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(std::max(wait_ms, 0)),
                    [this] { return !pending_.empty() || finished_; });
  // The last answers can come together with a false return, so the caller must use them before it
  // stops. Both are read under one lock, so nothing follows a false.
  answers->insert(answers->end(), pending_.begin(), pending_.end());
  pending_.clear();
  return !finished_;
}

std::vector<size_t> RawArpSweep::Unchecked() const {
  // The list is filled at the very end of Run, so it is complete only once Next has returned
  // false.
  std::lock_guard lock(mutex_);
  return unchecked_;
}

std::string RawArpSweep::UncheckedReason() const {
  std::lock_guard lock(mutex_);
  return unchecked_reason_;
}

}  // namespace kvr
