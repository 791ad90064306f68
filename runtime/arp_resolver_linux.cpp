/*
 * Finds the MAC addresses of IPv4 hosts by provoking the kernel into resolving them and watching
 * its neighbour table. Resolve and ResolveAll share Run, which settles what needs no traffic,
 * sends a datagram for each remaining address, then polls the table through Netlink until all are
 * settled or the deadline passes. ResolveAll records its misses in not_found_, and a later Resolve
 * for the same destination and source consumes one instead of waiting again. Addresses are kept in
 * host byte order and converted at the socket and netlink calls. No lock guards this state, so
 * calls on one object must not overlap.
 */
#include "runtime/arp_resolver_linux.h"
#include "runtime/platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/neighbour.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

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

// States in which the kernel can send to the neighbour at once, without first waiting for an
// answer.
constexpr int kUsableStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

struct LocalInterface {
  int ifindex = 0;
  std::string name;
  std::vector<uint8_t> hardware;
  bool loopback = false;
  std::vector<uint32_t> addresses;
};

// Returns an empty list when getifaddrs fails; Run then rejects any non-zero source. Links are
// collected first because the IPv4 records are attached to them by name.
std::vector<LocalInterface> ReadLocalInterfaces() {
  std::vector<LocalInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    LocalInterface li;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    li.ifindex = ll->sll_ifindex;
    li.name = a->ifa_name;
    li.hardware.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
    li.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(li));
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    // Secondary addresses carry a label "name:tag" that begins with the interface's name.
    std::string name = a->ifa_name;
    name = name.substr(0, name.find(':'));
    for (auto& li : out) {
      if (li.name == name) {
        li.addresses.push_back(
            ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
      }
    }
  }
  freeifaddrs(list);
  return out;
}

struct Neighbour {
  int state = 0;
  bool has_mac = false;
  MacBytes mac{};
};

// Orders entries for one address that is known on several interfaces: usable beats unfinished, and
// unfinished beats failed, so a failure on one link does not hide an answer still possible on
// another. A tie keeps the entry met first.
int Rank(int state) {
  if (state & kUsableStates) return 3;
  if (state & NUD_FAILED) return 1;
  return 2;
}

}  // namespace

struct ArpResolverLinux::Netlink {
  // A step that fails leaves ok false rather than throwing; Read then returns false and Run gives
  // up on its first pass.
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
      // Only a six-byte address counts as a MAC; an entry with another length keeps its state but
      // has no MAC.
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

// Defined here because unique_ptr needs the complete Netlink type to delete it.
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
  // Run holds destinations by reference while events are handled, so a handler must not change
  // that vector.
  auto result = Run(destinations, source, timeout_ms, true);
  const auto now = Clock::now();
  // Expired misses that no Resolve consumed would otherwise pile up.
  std::erase_if(not_found_, [now](const auto& kv) { return kv.second <= now; });
  const auto until = now + std::chrono::milliseconds(kNotFoundMemoryMs);
  for (size_t i = 0; i < destinations.size(); ++i) {
    if (result[i] == kMacNotFound) {
      not_found_[{destinations[i], source}] = until;
    } else {
      // A host that answers now must not be denied by a miss from an earlier round.
      not_found_.erase({destinations[i], source});
    }
  }
  return result;
}

std::vector<MacBytes> ArpResolverLinux::Run(const std::vector<uint32_t>& destinations,
                                            uint32_t source, int timeout_ms, bool handle_events) {
  const size_t n = destinations.size();
  // Result i belongs to destination i and starts as not found, so giving up on an address only
  // needs its stage set to 2.
  std::vector<MacBytes> result(n, kMacNotFound);
  // 0 pending, 1 triggered, 2 done.
  std::vector<int> stage(n, 0);

  const auto interfaces = ReadLocalInterfaces();
  int ifindex = 0;
  // With source 0, ifindex stays 0 and no interface is singled out; otherwise sending and table
  // reading are tied to the interface that owns the source address.
  if (source != 0) {
    for (const auto& li : interfaces) {
      if (std::find(li.addresses.begin(), li.addresses.end(), source) != li.addresses.end()) {
        ifindex = li.ifindex;
      }
    }
    if (ifindex == 0) return result;  // not an address of this host
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t d = destinations[i];
    // Unusable as a neighbour: none, broadcast (also what invalid address text turns into),
    // multicast, loopback.
    if (d == 0 || d == 0xFFFFFFFF || (d >> 28) == 0xE || (d >> 24) == 127) stage[i] = 2;
    for (const auto& li : interfaces) {
      if (li.loopback || (ifindex != 0 && li.ifindex != ifindex)) continue;
      if (std::find(li.addresses.begin(), li.addresses.end(), d) == li.addresses.end()) continue;
      // One of our own addresses: the kernel never asks the link for it.
      if (li.hardware.size() == 6) std::copy_n(li.hardware.begin(), 6, result[i].begin());
      stage[i] = 2;
    }
  }

  // A zero or negative timeout still sends the triggers and reads the table once, as the deadline
  // is tested after the first pass.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  std::vector<Clock::time_point> sent_at(n);
  // Sends for the destinations still at stage 0, and is called again for those a full socket
  // turned away. If no send is refused, 40 destinations take three sockets: 16, 16 and 8.
  auto trigger = [&] {
    int fd = -1;
    size_t on_socket = 0;
    for (size_t i = 0; i < n; ++i) {
      if (stage[i] != 0) continue;
      if (fd < 0 || on_socket == kTriggersPerSocket) {
        if (fd >= 0) close(fd);
        on_socket = 0;
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) return;
        if (source != 0) {
          sockaddr_in local{};
          local.sin_family = AF_INET;
          local.sin_addr.s_addr = htonl(source);
          bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kDiscardPort);
      to.sin_addr.s_addr = htonl(destinations[i]);
      uint8_t byte = 0;
      iovec iov{&byte, 1};
      msghdr msg{};
      msg.msg_name = &to;
      msg.msg_namelen = sizeof(to);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
      if (ifindex != 0) {
        // Out of the chosen adapter, as a request from that adapter's address would go.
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
      ++on_socket;
      if (sendmsg(fd, &msg, 0) >= 0) {
        stage[i] = 1;
        sent_at[i] = Clock::now();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
        stage[i] = 2;  // no route, not permitted: it cannot resolve
      } else {
        on_socket = kTriggersPerSocket;  // this socket is full; the next one takes over
      }
    }
    if (fd >= 0) close(fd);
  };

  // Sending comes before the first read: an entry left FAILED earlier starts resolving again with
  // the send, where reading first would take the old failure for the new answer.
  trigger();
  std::unordered_map<uint32_t, Neighbour> table;
  while (true) {
    const bool read = netlink_->Read(ifindex, &table);
    const auto now = Clock::now();
    bool all_done = true;
    for (size_t i = 0; i < n; ++i) {
      if (stage[i] == 2) continue;
      if (!read) {
        // Without the table no outcome can be learned, so further waiting is pointless.
        stage[i] = 2;
        continue;
      }
      auto it = table.find(destinations[i]);
      if (it != table.end()) {
        const Neighbour& e = it->second;
        if (e.state & kUsableStates) {
          // A usable entry without a MAC, as on a link that needs no ARP, ends the wait but stays
          // not found.
          if (e.has_mac) result[i] = e.mac;
          stage[i] = 2;
        } else if (e.state & NUD_FAILED) {
          stage[i] = 2;
        }
      } else if (stage[i] == 1 && now - sent_at[i] >= std::chrono::milliseconds(kNoEntryGraceMs)) {
        // sent_at is set only on reaching stage 1, so unsent destinations are exempt. An address
        // whose entry is still being resolved does not get here; it waits for a final state or the
        // deadline.
        stage[i] = 2;
      }
      if (stage[i] != 2) all_done = false;
    }
    if (all_done || now >= deadline) break;
    if (std::find(stage.begin(), stage.end(), 0) != stage.end()) trigger();
    if (handle_events && loop_) loop_->ProcessEventsFor(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return result;
}

// The resolver keeps the bare pointer without owning it, so loop must outlive it.
std::unique_ptr<ArpResolver> MakeArpResolver(EventLoop* loop) {
  return std::make_unique<ArpResolverLinux>(loop);
}

}  // namespace kvr
