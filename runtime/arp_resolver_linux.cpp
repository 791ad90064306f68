#include "runtime/arp_resolver_linux.h"

#include "runtime/neighbour_sweep_helper_linux.h"
#include "runtime/neighbour_sweep_raw_linux.h"
#include "runtime/platform.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/local_interfaces_linux.h"
#include "runtime/neighbour_table_linux.h"

namespace kvr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;
constexpr char kKernelTableMethod[] = "the kernel's neighbour table";
// The kernel creates the neighbour entry while it sends the trigger. An address that has none
// shortly after is not on a local link (the kernel resolves the gateway instead).
constexpr int kNoEntryGraceMs = 250;

// States in which the kernel can send to the neighbour at once, without first waiting for an
// answer.
constexpr int kUsableStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

}  // namespace

ArpResolverLinux::ArpResolverLinux(EventLoop* loop)
    : loop_(loop), netlink_(std::make_unique<NeighbourTableReader>()) {}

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

bool ArpResolverLinux::ResolveThroughHelper(const std::vector<uint32_t>& destinations,
                                            uint32_t source, int timeout_ms,
                                            std::vector<MacBytes>* result) {
  // With the capability the table answers as it always has; without it, a whole range goes at the
  // link's pace through the installed helper that has it, where there is one.
  if (destinations.size() < 2 || NeighbourSweepRawLinux::Permitted()) return false;
  const std::string helper = FindArpHelper();
  if (helper.empty()) return false;
  NeighbourSweepHelperLinux sweep(helper, nullptr);
  std::string error;
  if (!sweep.Start(destinations, source, timeout_ms, kHelperPasses, &error)) return false;
  result->assign(destinations.size(), kMacNotFound);
  std::vector<SweepAnswer> answers;
  for (bool running = true; running;) {
    answers.clear();
    running = sweep.Next(kPollMs, &answers);
    for (const auto& a : answers) {
      if (a.index < result->size()) (*result)[a.index] = a.mac;
    }
    if (loop_) loop_->ProcessEventsFor(0);
  }
  // What the helper could not ask, the table is asked for.
  std::vector<uint32_t> rest;
  const auto unchecked = sweep.Unchecked();
  for (size_t i : unchecked) {
    if (i < destinations.size()) rest.push_back(destinations[i]);
  }
  method_ = sweep.Method();
  if (!rest.empty()) {
    method_ += "; " + std::to_string(rest.size()) + " addresses through " + kKernelTableMethod;
    const auto more = Run(rest, source, timeout_ms, true);
    for (size_t k = 0; k < unchecked.size() && k < more.size(); ++k) {
      (*result)[unchecked[k]] = more[k];
    }
  }
  return true;
}

std::vector<MacBytes> ArpResolverLinux::ResolveAll(const std::vector<uint32_t>& destinations,
                                                   uint32_t source, int timeout_ms) {
  std::vector<MacBytes> result;
  if (!ResolveThroughHelper(destinations, source, timeout_ms, &result)) {
    method_ = kKernelTableMethod;
    result = Run(destinations, source, timeout_ms, true);
  }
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
  NeighbourTable table;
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

// A trigger datagram to each pending destination: sending it makes the kernel ask the link. A
// destination whose datagram found no room stays pending for the next round.
void TriggerPending(Resolution& r, TriggerSockets& sockets) {
  for (size_t i = 0; i < r.destinations.size(); ++i) {
    if (r.stage[i] != Stage::kPending) continue;
    const int error = sockets.Send(r.destinations[i], r.source, r.ifindex);
    if (error == 0) {
      r.stage[i] = Stage::kTriggered;
      r.sent_at[i] = Clock::now();
    } else if (error != EAGAIN && error != ENOBUFS && error != EINTR) {
      r.stage[i] = Stage::kDone;  // no route, not permitted: it cannot resolve
    }
  }
  sockets.Close();
}

// Takes what the neighbour table says (`read`: it could be read at all). True when every
// destination is settled.
bool SettleFromTable(Resolution& r, bool read, const NeighbourTable& table, Clock::time_point now) {
  bool all_done = true;
  for (size_t i = 0; i < r.destinations.size(); ++i) {
    if (r.stage[i] == Stage::kDone) continue;
    if (!read) {
      r.stage[i] = Stage::kDone;
      continue;
    }
    auto it = table.find(r.destinations[i]);
    if (it != table.end()) {
      const NeighbourEntry& e = it->second;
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
  TriggerSockets sockets;
  TriggerPending(r, sockets);
  NeighbourTable table;
  while (true) {
    const bool read = netlink_->Read(r.ifindex, &table);
    const auto now = Clock::now();
    if (SettleFromTable(r, read, table, now) || now >= deadline) break;
    if (r.Pending()) TriggerPending(r, sockets);
    if (handle_events && loop_) loop_->ProcessEventsFor(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return r.result;
}

// The resolver keeps the bare pointer without owning it, so loop must outlive it.
std::unique_ptr<ArpResolver> MakeArpResolver(EventLoop* loop) {
  return std::make_unique<ArpResolverLinux>(loop);
}

}  // namespace kvr
