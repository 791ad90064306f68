// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "runtime/arp_resolver_win.h"

#include <memory>

#include "runtime/platform.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "runtime/local_interfaces_win.h"

namespace kvr {

namespace {

constexpr uint16_t kDiscardPort = 9;

struct LocalAddress {
  uint32_t address = 0;
  NET_IFINDEX ifindex = 0;
  MacBytes mac{};
  bool has_mac = false;
  bool loopback = false;
};

std::vector<LocalAddress> ReadLocalAddresses() {
  std::vector<LocalAddress> out;
  const ULONG result = ForEachLocalAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
    for (auto* u = a.FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      LocalAddress la;
      la.address =
          ntohl(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr);
      la.ifindex = a.IfIndex;
      la.loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (a.PhysicalAddressLength == 6) {
        std::copy_n(a.PhysicalAddress, 6, la.mac.begin());
        la.has_mac = true;
      }
      out.push_back(la);
    }
  });
  if (result != NO_ERROR) out.clear();
  return out;
}

struct Neighbour {
  NL_NEIGHBOR_STATE state = NlnsUnreachable;
  bool has_mac = false;
  MacBytes mac{};
};

// A usable entry carries a MAC address; an entry still being resolved shows an all-zero one.
int Rank(const Neighbour& n) {
  if (n.has_mac) return 3;
  if (n.state == NlnsUnreachable) return 1;
  return 2;
}

// The IPv4 entries, the best one per address (on `ifindex` only, when it is not 0).
bool ReadNeighbours(NET_IFINDEX ifindex, TableSnapshot* snapshot) {
  std::unordered_map<uint32_t, Neighbour> best;
  std::unordered_map<uint32_t, Neighbour>* out = &best;
  out->clear();
  MIB_IPNET_TABLE2* table = nullptr;
  if (GetIpNetTable2(AF_INET, &table) != NO_ERROR || table == nullptr) return false;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    if (row.Address.si_family != AF_INET) continue;
    if (ifindex != 0 && row.InterfaceIndex != ifindex) continue;
    Neighbour n;
    n.state = row.State;
    if (row.PhysicalAddressLength == 6 && row.State != NlnsUnreachable &&
        row.State != NlnsIncomplete) {
      std::copy_n(row.PhysicalAddress, 6, n.mac.begin());
      n.has_mac = std::any_of(n.mac.begin(), n.mac.end(), [](uint8_t b) { return b != 0; });
    }
    const uint32_t address = ntohl(row.Address.Ipv4.sin_addr.s_addr);
    auto [it, inserted] = out->emplace(address, n);
    if (!inserted && Rank(n) > Rank(it->second)) it->second = n;
  }
  FreeMibTable(table);
  snapshot->clear();
  for (const auto& [address, n] : best) {
    // Windows shows an entry without a MAC only while resolving it (incomplete) or once it gave
    // up (unreachable); wine shows both as stale with a zero MAC, never saying which.
    const bool unreported = !n.has_mac && n.state != NlnsUnreachable && n.state != NlnsIncomplete;
    snapshot->emplace(address,
                      TableEntry{n.has_mac, n.mac, n.state == NlnsUnreachable, unreported});
  }
  return true;
}

}  // namespace

void ResolveThroughTable(const std::vector<uint32_t>& destinations,
                         const std::vector<bool>& settled, int timeout_ms, int passes,
                         const TableResolvePorts& ports, TableResolution* result) {
  using Clock = TableResolvePorts::Clock;
  const size_t n = destinations.size();
  result->macs.resize(n, kMacNotFound);
  result->outcomes.resize(n, NeighbourOutcome::kSilent);
  enum Stage : uint8_t { kPending, kTriggered, kDone };
  std::vector<Stage> stage(n, kPending);
  std::vector<int> triggers(n, 0);  // first triggers: one per time the table had no room
  std::vector<int> asked(n, 0);     // triggers since the last first one: one per pass
  std::vector<bool> had_entry(n, false);
  std::vector<Clock::time_point> sent_at(n);
  std::deque<size_t> queue;
  std::unordered_map<uint32_t, size_t> index_of;
  for (size_t i = 0; i < n; ++i) {
    if (i < settled.size() && settled[i]) {
      stage[i] = kDone;
    } else {
      queue.push_back(i);
      index_of.emplace(destinations[i], i);
    }
  }
  auto finish = [&](size_t i, NeighbourOutcome outcome, const char* reason) {
    stage[i] = kDone;
    result->outcomes[i] = outcome;
    if (outcome == NeighbourOutcome::kUnchecked && result->unchecked_reason.empty()) {
      result->unchecked_reason = reason;
    }
  };
  auto give_up = [&](const char* reason) {
    for (size_t i = 0; i < n; ++i) {
      if (stage[i] != kDone) finish(i, NeighbourOutcome::kUnchecked, reason);
    }
  };
  constexpr const char* kUnreadable = "the neighbour table cannot be read";

  TableSnapshot table;
  if (queue.empty()) return;
  if (!ports.read_table(&table)) return give_up(kUnreadable);
  // Addresses already known need no trigger: a ping sweep has usually filled the table.
  for (size_t i : queue) {
    auto it = table.find(destinations[i]);
    if (it != table.end() && it->second.has_mac) {
      result->macs[i] = it->second.mac;
      finish(i, NeighbourOutcome::kFound, "");
    }
  }
  std::erase_if(queue, [&](size_t i) { return stage[i] == kDone; });

  const int pass_count = std::max(passes, 1);
  const auto limit = std::chrono::milliseconds(std::max(timeout_ms, 0));
  const auto share = limit / pass_count;
  const auto grace = std::chrono::milliseconds(kTableNoEntryGraceMs);
  const auto unreported_limit =
      std::min(limit, std::chrono::milliseconds(kTableUnreportedAnswerMs));
  size_t outstanding = 0;
  bool full = false;  // since full_since, with nothing waiting
  Clock::time_point full_since{};

  // Settles what the last look at the table tells of the triggered addresses.
  auto look = [&] {
    const auto now = ports.now();
    for (size_t i = 0; i < n; ++i) {
      if (stage[i] != kTriggered) continue;
      const auto waited = now - sent_at[i];
      auto it = table.find(destinations[i]);
      if (it != table.end()) {
        had_entry[i] = true;
        if (it->second.has_mac) {
          result->macs[i] = it->second.mac;
          finish(i, NeighbourOutcome::kFound, "");
        } else if (it->second.failed || waited >= limit ||
                   (it->second.unreported && waited >= unreported_limit)) {
          finish(i, NeighbourOutcome::kSilent, "");  // asked, and no answer came
        } else if (asked[i] < pass_count && waited >= share * asked[i]) {
          ports.trigger(destinations[i]);  // the next pass: asked again within its window
          ++asked[i];
        }
      } else if (had_entry[i]) {
        finish(i, NeighbourOutcome::kSilent, "");  // its unanswered entry has gone
      } else if (waited >= grace) {
        // No entry at all: the table had no room for it (or it is off the link). Asked again
        // after the others, as entries make room.
        if (triggers[i] < kTableMaxTriggers) {
          stage[i] = kPending;
          queue.push_back(i);
        } else {
          finish(i, NeighbourOutcome::kUnchecked, "no room in the neighbour table");
        }
      } else {
        continue;
      }
      if (stage[i] != kTriggered) --outstanding;
    }
  };

  // An echo request made the system resolve an address as a trigger would: one the table shows
  // is being (or was) resolved since then counts as triggered then.
  if (ports.asked_at) {
    const auto now = ports.now();
    for (size_t i : queue) {
      const auto at = ports.asked_at(destinations[i]);
      if (!at || *at > now || now - *at > limit || !table.count(destinations[i])) continue;
      stage[i] = kTriggered;
      sent_at[i] = *at;
      ++triggers[i];
      asked[i] = 1;
      ++outstanding;
    }
    std::erase_if(queue, [&](size_t i) { return stage[i] != kPending; });
    look();
  }

  for (;;) {
    // Room: what the table holds, but for the entries of addresses still to be triggered (their
    // trigger makes no new entry). An address whose window is over keeps its room while its
    // entry is there.
    size_t used = 0;
    for (const auto& kv : table) {
      const auto it = index_of.find(kv.first);
      if (it == index_of.end() || stage[it->second] != kPending) ++used;
    }
    size_t room = used < kTableRoom ? kTableRoom - used : 0;
    // A table that stays full of entries of others is tried anyway, after a while: what then
    // finds no room is reported.
    if (room > 0 || outstanding > 0) {
      full = false;
    } else if (!full) {
      full = true;
      full_since = ports.now();
    } else if (ports.now() - full_since >= std::chrono::milliseconds(kTableFullWaitMs)) {
      room = kTableMinOutstanding;
    }
    while (room > 0 && !queue.empty()) {
      const size_t i = queue.front();
      queue.pop_front();
      if (ports.trigger(destinations[i])) {
        stage[i] = kTriggered;
        sent_at[i] = ports.now();
        ++triggers[i];
        asked[i] = 1;
        ++outstanding;
        --room;
      } else {
        finish(i, NeighbourOutcome::kUnchecked, "the request could not be sent");
      }
    }
    if (outstanding == 0 && queue.empty()) return;
    ports.idle();
    if (!ports.read_table(&table)) return give_up(kUnreadable);
    look();
  }
}

namespace {

struct AskedRecord {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> at;
};

AskedRecord& Asked() {
  static AskedRecord record;
  return record;
}

}  // namespace

void NoteNeighbourAsked(uint32_t address) {
  const auto now = std::chrono::steady_clock::now();
  AskedRecord& r = Asked();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Bounded: a wide sweep's old entries go once there are many.
  if (r.at.size() >= 4096) {
    std::erase_if(r.at, [&](const auto& kv) {
      return now - kv.second > std::chrono::milliseconds(kNeighbourAskedMemoryMs);
    });
  }
  r.at[address] = now;
}

std::optional<std::chrono::steady_clock::time_point> NeighbourAskedAt(uint32_t address) {
  AskedRecord& r = Asked();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.at.find(address);
  if (it == r.at.end() || std::chrono::steady_clock::now() - it->second >
                              std::chrono::milliseconds(kNeighbourAskedMemoryMs)) {
    return std::nullopt;
  }
  return it->second;
}

ArpResolverWin::ArpResolverWin(EventLoop* loop) : loop_(loop) {
  WSADATA data{};
  winsock_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

ArpResolverWin::~ArpResolverWin() {
  if (winsock_) WSACleanup();
}

MacBytes ArpResolverWin::Resolve(uint32_t destination, uint32_t source) {
  // A scan walks the hosts one by one after resolving them all at once: an address found absent
  // then answers without a second wait of seconds. Used once, so a later check asks again.
  auto it = not_found_.find({destination, source});
  if (it != not_found_.end()) {
    const bool fresh = it->second > Clock::now();
    not_found_.erase(it);
    if (fresh) return kMacNotFound;
  }
  if (!send_arp_unsupported_) {
    ULONG mac[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    ULONG length = 6;
    const DWORD result = SendARP(htonl(destination), htonl(source), mac, &length);
    if (result == NO_ERROR && length == 6) {
      MacBytes out;
      std::memcpy(out.data(), mac, 6);
      return out;
    }
    if (result != ERROR_NOT_SUPPORTED) return kMacNotFound;
    send_arp_unsupported_ = true;
  }
  return Run({destination}, source, kResolveTimeoutMs, 1, false).macs.front();
}

bool ArpResolverWin::EntryUnconfirmed(uint32_t destination) {
  MIB_IPNET_TABLE2* table = nullptr;
  if (GetIpNetTable2(AF_INET, &table) != NO_ERROR || table == nullptr) return false;
  bool unconfirmed = false;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    if (row.Address.si_family != AF_INET) continue;
    if (ntohl(row.Address.Ipv4.sin_addr.s_addr) != destination) continue;
    if (row.State == NlnsStale || row.State == NlnsDelay || row.State == NlnsProbe) {
      unconfirmed = true;
    }
  }
  FreeMibTable(table);
  return unconfirmed;
}

std::vector<MacBytes> ArpResolverWin::ResolveAll(const std::vector<uint32_t>& destinations,
                                                 uint32_t source, int timeout_ms) {
  return ResolveAllChecked(destinations, source, timeout_ms).macs;
}

TableResolution ArpResolverWin::ResolveAllChecked(const std::vector<uint32_t>& destinations,
                                                  uint32_t source, int timeout_ms, int passes) {
  TableResolution result = Run(destinations, source, timeout_ms, passes, true);
  const auto now = Clock::now();
  std::erase_if(not_found_, [now](const auto& kv) { return kv.second <= now; });
  const auto until = now + std::chrono::milliseconds(kNotFoundMemoryMs);
  for (size_t i = 0; i < destinations.size(); ++i) {
    // Only an address known to be silent is answered from memory later; an unchecked one is
    // asked again.
    if (result.outcomes[i] == NeighbourOutcome::kSilent) {
      not_found_[{destinations[i], source}] = until;
    } else {
      not_found_.erase({destinations[i], source});
    }
  }
  return result;
}

TableResolution ArpResolverWin::Run(const std::vector<uint32_t>& destinations, uint32_t source,
                                    int timeout_ms, int passes, bool handle_events) {
  const size_t n = destinations.size();
  TableResolution result;
  result.macs.assign(n, kMacNotFound);
  result.outcomes.assign(n, NeighbourOutcome::kSilent);
  std::vector<bool> settled(n, false);

  const auto locals = ReadLocalAddresses();
  NET_IFINDEX ifindex = 0;
  if (source != 0) {
    for (const auto& la : locals) {
      if (la.address == source) ifindex = la.ifindex;
    }
    if (ifindex == 0) {  // not an address of this host
      result.outcomes.assign(n, NeighbourOutcome::kUnchecked);
      result.unchecked_reason = "the source address is not one of this computer's";
      return result;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t d = destinations[i];
    // Unusable as a neighbour: none, broadcast (also what invalid address text turns into),
    // multicast, loopback.
    if (d == 0 || d == 0xFFFFFFFF || (d >> 28) == 0xE || (d >> 24) == 127) settled[i] = true;
    for (const auto& la : locals) {
      if (la.loopback || la.address != d || (ifindex != 0 && la.ifindex != ifindex)) continue;
      // One of our own addresses: the system never asks the link for it.
      if (la.has_mac) {
        result.macs[i] = la.mac;
        result.outcomes[i] = NeighbourOutcome::kFound;
      }
      settled[i] = true;
    }
  }

  SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock != INVALID_SOCKET) {
    u_long non_blocking = 1;
    ioctlsocket(sock, FIONBIO, &non_blocking);
    if (source != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source);
      bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
  }
  TableResolvePorts ports;
  ports.read_table = [ifindex](TableSnapshot* out) { return ReadNeighbours(ifindex, out); };
  ports.trigger = [sock](uint32_t destination) {
    if (sock == INVALID_SOCKET) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscardPort);
    to.sin_addr.s_addr = htonl(destination);
    const char byte = 0;
    return sendto(sock, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1 ||
           WSAGetLastError() == WSAEWOULDBLOCK;
  };
  ports.now = [] { return Clock::now(); };
  ports.asked_at = [](uint32_t destination) { return NeighbourAskedAt(destination); };
  ports.idle = [this, handle_events] {
    if (handle_events && loop_) loop_->ProcessEventsFor(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kTablePollMs));
  };
  ResolveThroughTable(destinations, settled, timeout_ms, passes, ports, &result);
  if (sock != INVALID_SOCKET) closesocket(sock);
  return result;
}

std::unique_ptr<ArpResolver> MakeArpResolver(EventLoop* loop) {
  return std::make_unique<ArpResolverWin>(loop);
}

}  // namespace kvr
