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
#include <thread>
#include <unordered_map>

namespace kvr {

namespace {

constexpr uint16_t kDiscardPort = 9;
constexpr int kPollMs = 10;
// The system creates the neighbour entry while it sends the trigger. An address that has none
// shortly after is not on a local link (the system resolves the gateway instead).
constexpr int kNoEntryGraceMs = 250;

struct LocalAddress {
  uint32_t address = 0;
  NET_IFINDEX ifindex = 0;
  MacBytes mac{};
  bool has_mac = false;
  bool loopback = false;
};

std::vector<LocalAddress> ReadLocalAddresses() {
  std::vector<LocalAddress> out;
  ULONG size = 16384;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    result = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      LocalAddress la;
      la.address =
          ntohl(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr);
      la.ifindex = a->IfIndex;
      la.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (a->PhysicalAddressLength == 6) {
        std::copy_n(a->PhysicalAddress, 6, la.mac.begin());
        la.has_mac = true;
      }
      out.push_back(la);
    }
  }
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
bool ReadNeighbours(NET_IFINDEX ifindex, std::unordered_map<uint32_t, Neighbour>* out) {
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
  return true;
}

}  // namespace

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
  return Run({destination}, source, kResolveTimeoutMs, false).front();
}

std::vector<MacBytes> ArpResolverWin::ResolveAll(const std::vector<uint32_t>& destinations,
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

std::vector<MacBytes> ArpResolverWin::Run(const std::vector<uint32_t>& destinations,
                                          uint32_t source, int timeout_ms, bool handle_events) {
  const size_t n = destinations.size();
  std::vector<MacBytes> result(n, kMacNotFound);
  enum Stage { kPending, kTriggered, kDone };
  std::vector<Stage> stage(n, kPending);

  const auto locals = ReadLocalAddresses();
  NET_IFINDEX ifindex = 0;
  if (source != 0) {
    for (const auto& la : locals) {
      if (la.address == source) ifindex = la.ifindex;
    }
    if (ifindex == 0) return result;  // not an address of this host
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t d = destinations[i];
    // Unusable as a neighbour: none, broadcast (also what invalid address text turns into),
    // multicast, loopback.
    if (d == 0 || d == 0xFFFFFFFF || (d >> 28) == 0xE || (d >> 24) == 127) stage[i] = kDone;
    for (const auto& la : locals) {
      if (la.loopback || la.address != d || (ifindex != 0 && la.ifindex != ifindex)) continue;
      // One of our own addresses: the system never asks the link for it.
      if (la.has_mac) result[i] = la.mac;
      stage[i] = kDone;
    }
  }

  std::unordered_map<uint32_t, Neighbour> table;
  // Addresses already known need no trigger: a ping sweep has usually filled the table.
  if (ReadNeighbours(ifindex, &table)) {
    for (size_t i = 0; i < n; ++i) {
      auto it = table.find(destinations[i]);
      if (stage[i] == kPending && it != table.end() && it->second.has_mac) {
        result[i] = it->second.mac;
        stage[i] = kDone;
      }
    }
  }

  const auto limit = std::chrono::milliseconds(std::max(timeout_ms, 0));
  std::vector<Clock::time_point> sent_at(n);
  size_t outstanding = 0;
  size_t next = 0;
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
  auto trigger = [&] {
    for (; next < n && outstanding < kMaxOutstanding; ++next) {
      if (stage[next] != kPending) continue;
      if (sock == INVALID_SOCKET) {
        stage[next] = kDone;
        continue;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kDiscardPort);
      to.sin_addr.s_addr = htonl(destinations[next]);
      const char byte = 0;
      if (sendto(sock, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1 ||
          WSAGetLastError() == WSAEWOULDBLOCK) {
        stage[next] = kTriggered;
        sent_at[next] = Clock::now();
        ++outstanding;
      } else {
        stage[next] = kDone;  // no route, not permitted: it cannot resolve
      }
    }
  };

  trigger();
  while (true) {
    const bool read = ReadNeighbours(ifindex, &table);
    const auto now = Clock::now();
    bool all_done = true;
    for (size_t i = 0; i < n; ++i) {
      if (stage[i] == kDone) continue;
      bool finished = !read;
      if (stage[i] == kTriggered) {
        auto it = table.find(destinations[i]);
        if (it != table.end()) {
          if (it->second.has_mac) {
            result[i] = it->second.mac;
            finished = true;
          } else if (it->second.state == NlnsUnreachable) {
            finished = true;  // failed: no answer will come
          }
        } else if (now - sent_at[i] >= std::chrono::milliseconds(kNoEntryGraceMs)) {
          finished = true;
        }
        // Each batch gets the whole time limit from its own trigger, so every address is done
        // within the limit after it was triggered and the loop ends.
        if (now - sent_at[i] >= limit) finished = true;
      }
      if (finished) {
        if (stage[i] == kTriggered) --outstanding;
        stage[i] = kDone;
      } else {
        all_done = false;
      }
    }
    const bool untriggered = next < n;
    if (all_done && !untriggered) break;
    trigger();
    if (handle_events && loop_) loop_->ProcessEventsFor(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (sock != INVALID_SOCKET) closesocket(sock);
  return result;
}

std::unique_ptr<ArpResolver> MakeArpResolver(EventLoop* loop) {
  return std::make_unique<ArpResolverWin>(loop);
}

}  // namespace kvr
