#include "runtime/arp_resolver_linux.h"
#include "runtime/platform.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/neighbour.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/local_interfaces_linux.h"

namespace kvr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kDiscardPort = 9;
constexpr int kPollMs = 10;
// The kernel creates the neighbour entry while it sends the trigger. An address that has none
// shortly after is not on a local link (the kernel resolves the gateway instead).
constexpr int kNoEntryGraceMs = 250;
// Destinations per trigger socket: datagrams that wait for resolution count against the sending
// socket's buffer.
constexpr size_t kTriggersPerSocket = 16;

constexpr int kUsableStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

struct Neighbour {
  int state = 0;
  bool has_mac = false;
  MacBytes mac{};
};

int Rank(int state) {
  if (state & kUsableStates) return 3;
  if (state & NUD_FAILED) return 1;
  return 2;
}

}  // namespace

struct ArpResolverLinux::Netlink {
  Netlink() {
    sock = nl_socket_alloc();
    if (!sock || nl_connect(sock, NETLINK_ROUTE) < 0) return;
    ok = rtnl_neigh_alloc_cache(sock, &cache) >= 0;
  }
  ~Netlink() {
    if (cache) nl_cache_free(cache);
    if (sock) nl_socket_free(sock);
  }

  // The IPv4 entries, the best one per address (on `ifindex` only, when it is not 0).
  bool Read(int ifindex, std::unordered_map<uint32_t, Neighbour>* out) {
    out->clear();
    if (!ok || nl_cache_refill(sock, cache) < 0) return false;
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
      auto* n = reinterpret_cast<rtnl_neigh*>(o);
      if (rtnl_neigh_get_family(n) != AF_INET) continue;
      if (ifindex != 0 && rtnl_neigh_get_ifindex(n) != ifindex) continue;
      nl_addr* dst = rtnl_neigh_get_dst(n);
      if (!dst || nl_addr_get_len(dst) != 4) continue;
      uint32_t be = 0;
      std::memcpy(&be, nl_addr_get_binary_addr(dst), 4);
      Neighbour entry;
      entry.state = rtnl_neigh_get_state(n);
      nl_addr* ll = rtnl_neigh_get_lladdr(n);
      if (ll && nl_addr_get_len(ll) == 6) {
        std::memcpy(entry.mac.data(), nl_addr_get_binary_addr(ll), 6);
        entry.has_mac = true;
      }
      auto [it, inserted] = out->emplace(ntohl(be), entry);
      if (!inserted && Rank(entry.state) > Rank(it->second.state)) it->second = entry;
    }
    return true;
  }

  nl_sock* sock = nullptr;
  nl_cache* cache = nullptr;
  bool ok = false;
};

ArpResolverLinux::ArpResolverLinux(EventLoop* loop)
    : loop_(loop), netlink_(std::make_unique<Netlink>()) {}

ArpResolverLinux::~ArpResolverLinux() = default;

MacBytes ArpResolverLinux::Resolve(uint32_t destination, uint32_t source) {
  // A scan walks the hosts one by one after resolving them all at once: an address found absent
  // then answers without a second wait of seconds. Used once, so a later check asks again.
  auto it = not_found_.find({destination, source});
  if (it != not_found_.end()) {
    const bool fresh = it->second > Clock::now();
    not_found_.erase(it);
    if (fresh) return kMacNotFound;
  }
  return Run({destination}, source, kResolveTimeoutMs, false).front();
}

std::vector<MacBytes> ArpResolverLinux::ResolveAll(const std::vector<uint32_t>& destinations,
                                                   uint32_t source, int timeout_ms) {
  auto result = Run(destinations, source, timeout_ms, true);
  const auto now = Clock::now();
  std::erase_if(not_found_, [now](const auto& kv) { return kv.second <= now; });
  const auto until = now + std::chrono::milliseconds(kNotFoundMemoryMs);
  for (size_t i = 0; i < destinations.size(); ++i) {
    if (result[i] == kMacNotFound) {
      not_found_[{destinations[i], source}] = until;
    } else {
      not_found_.erase({destinations[i], source});
    }
  }
  return result;
}

bool ArpResolverLinux::EntryUnconfirmed(uint32_t destination) {
  std::unordered_map<uint32_t, Neighbour> table;
  if (!netlink_->Read(0, &table)) return false;
  auto it = table.find(destination);
  return it != table.end() && (it->second.state & (NUD_STALE | NUD_DELAY | NUD_PROBE)) != 0;
}

namespace {

// Where a destination of a resolution is.
enum class Stage { kPending, kTriggered, kDone };

// One resolution: each destination, its stage and its answer.
struct Resolution {
  const std::vector<uint32_t>& destinations;
  uint32_t source = 0;
  int ifindex = 0;  // the adapter the source address is on; 0: any
  std::vector<Stage> stage;
  std::vector<Clock::time_point> sent_at;
  std::vector<MacBytes> result;

  bool Pending() const {
    return std::find(stage.begin(), stage.end(), Stage::kPending) != stage.end();
  }
};

// The adapter that holds `address`, or 0.
int AdapterOf(uint32_t address, const std::vector<LocalInterface>& interfaces) {
  int ifindex = 0;
  for (const auto& li : interfaces) {
    if (li.Owns(address)) {
      ifindex = li.ifindex;
    }
  }
  return ifindex;
}

// Settles what no neighbour can answer: no address, broadcast (also what invalid address text
// turns into), multicast, loopback, and our own addresses, which the kernel never asks the link
// for (they answer the adapter's own MAC).
void SettleWithoutAsking(Resolution& r, const std::vector<LocalInterface>& interfaces) {
  for (size_t i = 0; i < r.destinations.size(); ++i) {
    const uint32_t d = r.destinations[i];
    if (d == 0 || d == 0xFFFFFFFF || (d >> 28) == 0xE || (d >> 24) == 127)
      r.stage[i] = Stage::kDone;
    for (const auto& li : interfaces) {
      if (li.loopback() || (r.ifindex != 0 && li.ifindex != r.ifindex)) continue;
      if (!li.Owns(d)) continue;
      if (li.hardware.size() == 6) std::copy_n(li.hardware.begin(), 6, r.result[i].begin());
      r.stage[i] = Stage::kDone;
    }
  }
}

// A socket for trigger datagrams, bound to the source address when there is one; -1 on failure.
int OpenTriggerSocket(uint32_t source) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd >= 0 && source != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  return fd;
}

// One byte to the discard port of `destination`, out of adapter `ifindex` when it is not 0 (as a
// request from that adapter's address would go). Answers sendmsg's result.
ssize_t SendTrigger(int fd, uint32_t destination, uint32_t source, int ifindex) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscardPort);
  to.sin_addr.s_addr = htonl(destination);
  uint8_t byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (ifindex != 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = ifindex;
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  }
  return sendmsg(fd, &msg, 0);
}

// A trigger datagram to each pending destination: sending it makes the kernel ask the link. A
// destination whose datagram found no room stays pending for the next round.
void TriggerPending(Resolution& r) {
  int fd = -1;
  size_t on_socket = 0;
  for (size_t i = 0; i < r.destinations.size(); ++i) {
    if (r.stage[i] != Stage::kPending) continue;
    if (fd < 0 || on_socket == kTriggersPerSocket) {
      if (fd >= 0) close(fd);
      on_socket = 0;
      fd = OpenTriggerSocket(r.source);
      if (fd < 0) return;
    }
    ++on_socket;
    if (SendTrigger(fd, r.destinations[i], r.source, r.ifindex) >= 0) {
      r.stage[i] = Stage::kTriggered;
      r.sent_at[i] = Clock::now();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
      r.stage[i] = Stage::kDone;  // no route, not permitted: it cannot resolve
    } else {
      on_socket = kTriggersPerSocket;  // this socket is full; the next one takes over
    }
  }
  if (fd >= 0) close(fd);
}

// Takes what the neighbour table says (`read`: it could be read at all). True when every
// destination is settled.
bool SettleFromTable(Resolution& r, bool read, const std::unordered_map<uint32_t, Neighbour>& table,
                     Clock::time_point now) {
  bool all_done = true;
  for (size_t i = 0; i < r.destinations.size(); ++i) {
    if (r.stage[i] == Stage::kDone) continue;
    if (!read) {
      r.stage[i] = Stage::kDone;
      continue;
    }
    auto it = table.find(r.destinations[i]);
    if (it != table.end()) {
      const Neighbour& e = it->second;
      if (e.state & kUsableStates) {
        if (e.has_mac) r.result[i] = e.mac;
        r.stage[i] = Stage::kDone;
      } else if (e.state & NUD_FAILED) {
        r.stage[i] = Stage::kDone;
      }
    } else if (r.stage[i] == Stage::kTriggered &&
               now - r.sent_at[i] >= std::chrono::milliseconds(kNoEntryGraceMs)) {
      r.stage[i] = Stage::kDone;
    }
    if (r.stage[i] != Stage::kDone) all_done = false;
  }
  return all_done;
}

}  // namespace

std::vector<MacBytes> ArpResolverLinux::Run(const std::vector<uint32_t>& destinations,
                                            uint32_t source, int timeout_ms, bool handle_events) {
  const size_t n = destinations.size();
  Resolution r{destinations,
               source,
               0,
               std::vector<Stage>(n, Stage::kPending),
               std::vector<Clock::time_point>(n),
               std::vector<MacBytes>(n, kMacNotFound)};
  const auto interfaces = ReadLocalInterfaces().value_or(std::vector<LocalInterface>{});
  if (source != 0) {
    r.ifindex = AdapterOf(source, interfaces);
    if (r.ifindex == 0) return r.result;  // not an address of this host
  }
  SettleWithoutAsking(r, interfaces);

  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  TriggerPending(r);
  std::unordered_map<uint32_t, Neighbour> table;
  while (true) {
    const bool read = netlink_->Read(r.ifindex, &table);
    const auto now = Clock::now();
    if (SettleFromTable(r, read, table, now) || now >= deadline) break;
    if (r.Pending()) TriggerPending(r);
    if (handle_events && loop_) loop_->ProcessEventsFor(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return r.result;
}

std::unique_ptr<ArpResolver> MakeArpResolver(EventLoop* loop) {
  return std::make_unique<ArpResolverLinux>(loop);
}

}  // namespace kvr
