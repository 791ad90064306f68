/*
 * Finds MAC addresses by making the kernel resolve them and reading the outcome from its neighbour
 * table. Start sorts out addresses that need no question and queues the rest; each turn of Next
 * then lets Trigger send datagrams until the window is full and Look compares the table with what
 * is in flight. An address moves from pending to in flight to done, and goes back to pending when
 * the table had no room for it. The system is reached only through the ports, so the state machine
 * runs equally on a table and clock supplied by a test. Start must come before Next, which
 * otherwise reports the sweep as over.
 */
#include "runtime/neighbour_sweep_kernel_linux.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <netinet/in.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/neighbour.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <unordered_map>

namespace kvr {

namespace {

constexpr uint16_t kDiscardPort = 9;
// Destinations per trigger socket: datagrams that wait for resolution count against the sending
// socket's buffer.
constexpr size_t kTriggersPerSocket = 16;

constexpr int kUsableStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

// Orders entries for the same address: usable beats still resolving, which beats failed. A stale
// entry on one interface (3) therefore wins over a failed one on another (1).
int Rank(int state) {
  if (state & kUsableStates) return 3;
  if (state & NUD_FAILED) return 1;
  return 2;
}

// A missing file and one that does not begin with a number both give -1.
int ReadInt(const std::string& path) {
  std::ifstream in(path);
  int v = -1;
  if (!(in >> v)) return -1;
  return v;
}

bool Unusable(uint32_t d) {
  // None, broadcast, multicast, loopback.
  return d == 0 || d == 0xFFFFFFFF || (d >> 28) == 0xE || (d >> 24) == 127;
}

}  // namespace

struct Netlink {
  Netlink() {
    sock = nl_socket_alloc();
    // ok stays false after any failed step, and Read then reports failure instead of touching a
    // null cache.
    if (!sock || nl_connect(sock, NETLINK_ROUTE) < 0) return;
    ok = rtnl_neigh_alloc_cache(sock, &cache) >= 0;
  }
  ~Netlink() {
    if (cache) nl_cache_free(cache);
    if (sock) nl_socket_free(sock);
  }

  // The IPv4 entries, the best one per address (on `ifindex` only, when it is not 0).
  bool Read(int ifindex, NeighbourTable* out) {
    out->clear();
    // The refill fetches the table anew, so each call sees the kernel's present state.
    if (!ok || nl_cache_refill(sock, cache) < 0) return false;
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
      auto* n = reinterpret_cast<rtnl_neigh*>(o);
      if (rtnl_neigh_get_family(n) != AF_INET) continue;
      if (ifindex != 0 && rtnl_neigh_get_ifindex(n) != ifindex) continue;
      nl_addr* dst = rtnl_neigh_get_dst(n);
      if (!dst || nl_addr_get_len(dst) != 4) continue;
      uint32_t be = 0;
      std::memcpy(&be, nl_addr_get_binary_addr(dst), 4);
      NeighbourEntry entry;
      entry.state = rtnl_neigh_get_state(n);
      nl_addr* ll = rtnl_neigh_get_lladdr(n);
      if (ll && nl_addr_get_len(ll) == 6) {
        std::memcpy(entry.mac.data(), nl_addr_get_binary_addr(ll), 6);
        entry.has_mac = true;
      }
      // The same address can have entries on several interfaces when ifindex is 0; the map keeps
      // the higher ranked one, and the first on a tie.
      auto [it, inserted] = out->emplace(ntohl(be), entry);
      if (!inserted && Rank(entry.state) > Rank(it->second.state)) it->second = entry;
    }
    return true;
  }

  nl_sock* sock = nullptr;
  nl_cache* cache = nullptr;
  bool ok = false;
};

// Trigger datagrams, a few destinations per socket: datagrams that wait for resolution count
// against the sending socket's buffer.
struct TriggerSockets {
  ~TriggerSockets() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    on_socket = 0;
  }
  // Returns 0 or an errno. The socket is opened on first use and replaced after kTriggersPerSocket
  // sends, so the 17th destination goes out on a second one.
  int Send(uint32_t destination, uint32_t source, int ifindex) {
    if (fd < 0 || on_socket == kTriggersPerSocket) {
      Close();
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
      // Running out of descriptors is reported as EAGAIN, so Trigger leaves the address queued for
      // a later look instead of dropping it.
      if (fd < 0) return errno == EMFILE || errno == ENFILE ? EAGAIN : errno;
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
    to.sin_addr.s_addr = htonl(destination);
    uint8_t byte = 0;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (source != 0 && ifindex != 0) {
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
    if (sendmsg(fd, &msg, 0) >= 0) return 0;
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) Close();  // full: next one
    return error == EWOULDBLOCK ? EAGAIN : error;
  }
  int fd = -1;
  size_t on_socket = 0;
};

KernelSweepPorts SystemKernelSweepPorts() {
  // std::function needs copyable targets, so the lambdas share ownership; send and end_round must
  // work on the same TriggerSockets.
  auto netlink = std::make_shared<Netlink>();
  auto sockets = std::make_shared<TriggerSockets>();
  KernelSweepPorts p;
  p.read_table = [netlink](int ifindex, NeighbourTable* out) {
    return netlink->Read(ifindex, out);
  };
  p.send = [sockets](uint32_t destination, uint32_t source, int ifindex) {
    return sockets->Send(destination, source, ifindex);
  };
  p.end_round = [sockets] { sockets->Close(); };
  p.interfaces = [] { return ReadLinkInterfaces(); };
  p.limits = [] { return ReadNeighbourTableLimits(); };
  p.now = [] { return std::chrono::steady_clock::now(); };
  p.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return p;
}

NeighbourTableLimits ReadNeighbourTableLimits(const std::string& directory) {
  NeighbourTableLimits limits;
  const int t2 = ReadInt(directory + "/gc_thresh2");
  const int t3 = ReadInt(directory + "/gc_thresh3");
  // Both values must be readable and positive, or the defaults stay and read remains false. A soft
  // limit above the hard one is cut down to it.
  if (t2 > 0 && t3 > 0) {
    limits.gc_thresh2 = std::min(t2, t3);
    limits.gc_thresh3 = t3;
    limits.read = true;
  }
  return limits;
}

int SweepWindow(const NeighbourTableLimits& limits, int entries_present) {
  // With limits 512 and 1024 the middle is 768; 100 entries present leave a window of 668, while
  // 760 would leave 8 and so give kMinWindow, 16.
  const int middle = limits.gc_thresh2 + (limits.gc_thresh3 - limits.gc_thresh2) / 2;
  return std::max(middle - std::max(entries_present, 0), KernelNeighbourSweep::kMinWindow);
}

std::string KernelNeighbourSweep::Method() const {
  std::string text = "the kernel's neighbour table, up to " + std::to_string(initial_window_) +
                     " addresses at a time";
  if (window_ < initial_window_) {
    text += " (" + std::to_string(window_) + " after the table filled up)";
  }
  return text;
}

bool KernelNeighbourSweep::Start(const std::vector<uint32_t>& hosts, uint32_t source,
                                 int /*timeout_ms*/, int /*passes*/, std::string* error) {
  // The kernel asks each address itself, as often and as long as its own settings say.
  hosts_ = hosts;
  const size_t n = hosts.size();
  stage_.assign(n, kPending);
  seen_.assign(n, false);
  on_link_.assign(n, false);
  attempts_.assign(n, 0);
  sent_at_.assign(n, Clock::time_point{});
  queue_.clear();
  queue_head_ = 0;
  in_flight_ = 0;
  unchecked_.clear();
  unchecked_reason_.clear();
  source_ = source;
  finished_ = false;

  NeighbourTable table;
  // Read before anything is sent, so an unreadable table fails the start; the same read supplies
  // the count for the window.
  if (!ports_.read_table(0, &table)) {
    if (error) *error = "cannot read the kernel's neighbour table";
    finished_ = true;
    return false;
  }
  const auto interfaces = ports_.interfaces();
  const LinkInterface* li = PickSweepInterface(interfaces, hosts, source);
  has_interface_ = li != nullptr;
  ifindex_ = li ? li->ifindex : 0;
  // Without a source, a missing interface is no error: the sweep then reads entries of every
  // interface and regards no address as on the link.
  if (source != 0 && !li) {
    if (error) *error = "no adapter holds the address to sweep from";
    finished_ = true;
    return false;
  }
  // Failed and stale entries make room when the table is full; the others stay.
  const int present =
      static_cast<int>(std::count_if(table.begin(), table.end(), [](const auto& kv) {
        return (kv.second.state & (NUD_FAILED | NUD_STALE)) == 0;
      }));
  window_ = initial_window_ = SweepWindow(ports_.limits(), present);

  for (size_t i = 0; i < n; ++i) {
    const uint32_t d = hosts[i];
    if (Unusable(d)) {
      // Done from the start means never asked: the address yields no answer and is not listed as
      // unchecked either.
      stage_[i] = kDone;
      continue;
    }
    if (li) {
      if (li->Owns(d)) {
        stage_[i] = kDone;  // our own address: the kernel never asks the link for it
        continue;
      }
      const bool directed_broadcast =
          std::any_of(li->nets.begin(), li->nets.end(),
                      [d](const LinkNet& net) { return net.Holds(d) && (d | net.mask) == ~0u; });
      if (directed_broadcast) {
        stage_[i] = kDone;
        continue;
      }
      on_link_[i] = li->OnLink(d);
    }
    queue_.push_back(i);
  }
  last_change_ = ports_.now();
  return true;
}

// Turns everything not yet done into unchecked and empties the queue. A reason recorded earlier is
// kept.
void KernelNeighbourSweep::GiveUp(const std::string& reason) {
  for (size_t i = 0; i < stage_.size(); ++i) {
    if (stage_[i] == kDone) continue;
    stage_[i] = kDone;
    unchecked_.push_back(i);
  }
  std::sort(unchecked_.begin(), unchecked_.end());
  if (unchecked_reason_.empty()) unchecked_reason_ = reason;
  queue_head_ = queue_.size();
  in_flight_ = 0;
}

// Fills the window from the head of the queue. Entries are not erased; the head only moves on, and
// addresses to be asked again are appended behind it.
void KernelNeighbourSweep::Trigger() {
  while (queue_head_ < queue_.size() && in_flight_ < static_cast<size_t>(window_)) {
    const size_t i = queue_[queue_head_];
    const int error = ports_.send(hosts_[i], source_, ifindex_);
    if (error == 0) {
      stage_[i] = kInFlight;
      sent_at_[i] = ports_.now();
      ++in_flight_;
      ++queue_head_;
    } else if (error == EAGAIN || error == ENOBUFS || error == EINTR) {
      // The head has not moved, so this address is the first one tried next time.
      break;  // the next look tries again
    } else {
      ++queue_head_;
      stage_[i] = kDone;
      last_change_ = ports_.now();
      if (on_link_[i]) {
        // On the link, yet not asked: not checked, and said so.
        unchecked_.push_back(i);
        if (unchecked_reason_.empty()) {
          unchecked_reason_ = std::string("send failed: ") + strerror(error);
        }
      }
      // Off the link (no route, not permitted): it cannot resolve.
    }
  }
  ports_.end_round();
}

// Settles each address in flight by its table entry. Usable or failed ends it, still resolving
// keeps it waiting, and no entry is judged by whether one was seen before and by the time since
// the trigger.
bool KernelNeighbourSweep::Look(std::vector<SweepAnswer>* answers) {
  NeighbourTable table;
  if (!ports_.read_table(has_interface_ ? ifindex_ : 0, &table)) {
    GiveUp("cannot read the neighbour table");
    return false;
  }
  const auto now = ports_.now();
  size_t accepted = 0;  // in flight and in the table
  bool overflow = false;
  for (size_t i = 0; i < stage_.size(); ++i) {
    if (stage_[i] != kInFlight) continue;
    const auto it = table.find(hosts_[i]);
    bool done = false;
    if (it != table.end()) {
      seen_[i] = true;
      const NeighbourEntry& e = it->second;
      if (e.state & kUsableStates) {
        // A usable entry without a six-byte address ends the question but gives no answer.
        if (e.has_mac) answers->push_back({i, e.mac});
        done = true;
      } else if (e.state & NUD_FAILED) {
        done = true;
      } else {
        ++accepted;
      }
    } else if (seen_[i]) {
      // Only an entry that has failed can be evicted while its address is being resolved.
      done = true;
    } else if (now - sent_at_[i] >= std::chrono::milliseconds(kNoEntryGraceMs)) {
      if (!on_link_[i]) {
        done = true;  // off the link: the kernel resolves the gateway instead
      } else {
        // The table had no room for it: ask again later, with fewer in flight.
        overflow = true;
        --in_flight_;
        last_change_ = now;
        // The fourth trigger that gets no entry ends the address; before that it returns to the
        // back of the queue.
        if (++attempts_[i] >= kMaxAttempts) {
          stage_[i] = kDone;
          unchecked_.push_back(i);
          unchecked_reason_ = "neighbour table full";
        } else {
          stage_[i] = kPending;
          queue_.push_back(i);
        }
        continue;
      }
    }
    if (done) {
      stage_[i] = kDone;
      --in_flight_;
      last_change_ = now;
    }
  }
  if (overflow) {
    // Three quarters of what the table did accept, never more than before: 400 accepted turns 668
    // into 300, and 10 accepted gives 7, raised to 16.
    window_ = std::max(std::min(window_, static_cast<int>(accepted * 3 / 4)), kMinWindow);
  }
  if (queue_head_ >= queue_.size() && in_flight_ == 0) {
    std::sort(unchecked_.begin(), unchecked_.end());
    return false;
  }
  // Any address that is settled or put back restarts this clock, so a long sweep is not cut off
  // while it still progresses.
  if (now - last_change_ >= std::chrono::milliseconds(kStallMs)) {
    GiveUp("the neighbour table did not settle in time");
    return false;
  }
  return true;
}

bool KernelNeighbourSweep::Next(int wait_ms, std::vector<SweepAnswer>* answers) {
  if (finished_) return false;
  const auto deadline = ports_.now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  while (true) {
    Trigger();
    // Look may append answers and still return false, so the caller has to take the answers from
    // the last call too.
    if (!Look(answers)) {
      finished_ = true;
      return false;
    }
    const auto now = ports_.now();
    // Tests the whole vector, so a caller that passes one with earlier answers in it gets a single
    // round without waiting. A wait of 0 also does one full round.
    if (now >= deadline || !answers->empty()) return true;
    // Rounded up, because a remainder under a millisecond would otherwise become a sleep of zero
    // and a busy loop.
    ports_.sleep(std::min(std::chrono::milliseconds(kPollMs),
                          std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

std::vector<size_t> KernelNeighbourSweep::Unchecked() const {
  return unchecked_;
}

std::string KernelNeighbourSweep::UncheckedReason() const {
  return unchecked_reason_;
}

}  // namespace kvr
