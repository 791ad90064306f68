#include "runtime/neighbour_sweep_kernel_linux.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace kvr {

namespace {

constexpr int kUsableStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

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

KernelSweepPorts SystemKernelSweepPorts() {
  auto netlink = std::make_shared<NeighbourTableReader>();
  auto sockets = std::make_shared<TriggerSockets>();
  KernelSweepPorts p;
  p.read_table = [netlink](int ifindex, NeighbourTable* out) {
    return netlink->Read(ifindex, out);
  };
  p.changes = [netlink](int ifindex, int wait_ms, std::vector<NeighbourChange>* out) {
    return netlink->Changes(ifindex, wait_ms, out);
  };
  p.send = [sockets](uint32_t destination, uint32_t source, int ifindex) {
    return sockets->Send(destination, source, ifindex);
  };
  p.end_round = [sockets] { sockets->Close(); };
  p.interfaces = [] { return ReadLinkInterfaces(); };
  p.limits = [] { return ReadNeighbourTableLimits(); };
  p.now = [] { return std::chrono::steady_clock::now(); };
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
  const int middle = limits.gc_thresh2 + (limits.gc_thresh3 - limits.gc_thresh2) / 2;
  return std::max(middle - std::max(entries_present, 0), NeighbourSweepKernelLinux::kMinWindow);
}

std::string NeighbourSweepKernelLinux::Method() const {
  std::string text = "the kernel's neighbour table, up to " + std::to_string(initial_window_) +
                     " addresses at a time";
  if (window_ < initial_window_) {
    text += " (" + std::to_string(window_) + " after the table filled up)";
  }
  return text;
}

bool NeighbourSweepKernelLinux::Start(const std::vector<uint32_t>& hosts, uint32_t source,
                                      int timeout_ms, int /*passes*/, std::string* error) {
  // The kernel asks each address itself, again every second while it waits for an answer; a
  // second datagram to an address it is resolving asks nothing more. So the passes are the
  // kernel's, and the window is the sweep's.
  hosts_ = hosts;
  const size_t n = hosts.size();
  stage_.assign(n, kPending);
  seen_.assign(n, false);
  on_link_.assign(n, false);
  attempts_.assign(n, 0);
  sent_at_.assign(n, Clock::time_point{});
  read_number_at_send_.assign(n, 0);
  entry_.assign(n, std::nullopt);
  index_of_.clear();
  queue_.clear();
  active_.clear();
  queue_head_ = 0;
  in_flight_ = 0;
  listening_ = 0;
  reads_ = 0;
  read_due_ = false;
  unchecked_.clear();
  unchecked_reason_.clear();
  source_ = source;
  window_ms_ = std::chrono::milliseconds(std::max(timeout_ms, 1));
  finished_ = false;

  NeighbourTable table;
  if (!ports_.read_table(0, &table)) {
    if (error) *error = "cannot read the kernel's neighbour table";
    finished_ = true;
    return false;
  }
  const auto interfaces = ports_.interfaces();
  const LinkInterface* li = PickSweepInterface(interfaces, hosts, source);
  has_interface_ = li != nullptr;
  ifindex_ = li ? li->ifindex : 0;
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
    index_of_.emplace(d, i);
    queue_.push_back(i);
  }
  last_change_ = next_due_ = ports_.now();
  return true;
}

void NeighbourSweepKernelLinux::GiveUp(const std::string& reason) {
  for (size_t i = 0; i < stage_.size(); ++i) {
    if (stage_[i] == kDone) continue;
    // An address whose window is over was asked: silent, not unchecked.
    if (stage_[i] != kHeld) unchecked_.push_back(i);
    stage_[i] = kDone;
  }
  std::sort(unchecked_.begin(), unchecked_.end());
  if (unchecked_reason_.empty()) unchecked_reason_ = reason;
  queue_head_ = queue_.size();
  active_.clear();
  in_flight_ = 0;
  listening_ = 0;
}

void NeighbourSweepKernelLinux::Finish(size_t i) {
  if (stage_[i] == kListening) --listening_;
  if (stage_[i] == kListening || stage_[i] == kHeld) --in_flight_;
  stage_[i] = kDone;
  last_change_ = ports_.now();
}

void NeighbourSweepKernelLinux::Trigger() {
  const auto now = ports_.now();
  while (queue_head_ < queue_.size() && in_flight_ < static_cast<size_t>(window_)) {
    const size_t i = queue_[queue_head_];
    const int error = ports_.send(hosts_[i], source_, ifindex_);
    if (error == 0) {
      stage_[i] = kListening;
      sent_at_[i] = now;
      read_number_at_send_[i] = reads_;
      seen_[i] = false;
      entry_[i].reset();
      ++in_flight_;
      ++listening_;
      ++queue_head_;
      active_.push_back(i);
    } else if (error == EAGAIN || error == ENOBUFS || error == EINTR) {
      next_due_ = std::min(next_due_, now + std::chrono::milliseconds(10));
      break;  // the next look tries again
    } else {
      ++queue_head_;
      stage_[i] = kDone;
      last_change_ = now;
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

void NeighbourSweepKernelLinux::Apply(const NeighbourChange& change) {
  const auto it = index_of_.find(change.address);
  if (it == index_of_.end()) return;
  const size_t i = it->second;
  if (stage_[i] != kListening && stage_[i] != kHeld) return;
  const bool usable = !change.gone && (change.entry.state & kUsableStates) != 0;
  const bool ended = change.gone || (change.entry.state & NUD_FAILED) != 0;
  // The end of an entry not yet seen since the trigger may be news from before it (the kernel
  // announces nothing when it creates an entry): a whole read tells.
  if (!seen_[i] && ended && !usable) return;
  seen_[i] = true;
  if (change.gone) {
    entry_[i].reset();
  } else {
    entry_[i] = change.entry;
  }
}

bool NeighbourSweepKernelLinux::ReadWhole() {
  NeighbourTable table;
  if (!ports_.read_table(has_interface_ ? ifindex_ : 0, &table)) return false;
  ++reads_;
  read_due_ = false;
  for (size_t i : active_) {
    const auto it = table.find(hosts_[i]);
    if (it != table.end()) {
      entry_[i] = it->second;
      seen_[i] = true;
    } else {
      entry_[i].reset();
    }
  }
  return true;
}

bool NeighbourSweepKernelLinux::Look(std::vector<SweepAnswer>* answers) {
  auto now = ports_.now();
  const auto check_after = std::min(std::chrono::milliseconds(kNoEntryGraceMs), window_ms_);
  // An address with no word of an entry by its check is confirmed by a whole read made after its
  // trigger.
  bool read = read_due_;
  for (size_t i : active_) {
    if (stage_[i] == kListening && !seen_[i] && on_link_[i] && read_number_at_send_[i] == reads_ &&
        now - sent_at_[i] >= check_after) {
      read = true;
      break;
    }
  }
  if (read && !ReadWhole()) {
    GiveUp("cannot read the neighbour table");
    return false;
  }

  now = ports_.now();
  next_due_ = now + std::chrono::milliseconds(kIdleMs);
  size_t accepted = 0;  // in flight and in the table
  bool overflow = false;
  for (size_t i : active_) {
    const auto& e = entry_[i];
    if (stage_[i] == kHeld) {
      const auto until = sent_at_[i] + std::chrono::milliseconds(kHeldMaxMs);
      // Failed, gone or answered late: the entry no longer holds its room.
      if (!e || (e->state & (NUD_FAILED | kUsableStates)) != 0 || now >= until) {
        Finish(i);
      } else {
        ++accepted;
        next_due_ = std::min(next_due_, until);
      }
      continue;
    }
    if (stage_[i] != kListening) continue;
    const auto window_end = sent_at_[i] + window_ms_;
    if (e) {
      if (e->state & kUsableStates) {
        if (e->has_mac) answers->push_back({i, e->mac});
        Finish(i);
      } else if (e->state & NUD_FAILED) {
        Finish(i);  // the kernel gave up within the window
      } else if (now >= window_end) {
        // Silent; its entry takes room until the kernel gives up on it.
        stage_[i] = kHeld;
        --listening_;
        last_change_ = now;
        ++accepted;
      } else {
        ++accepted;
        next_due_ = std::min(next_due_, window_end);
      }
      continue;
    }
    if (seen_[i]) {
      // Only an entry that has failed can be evicted while its address is being resolved.
      Finish(i);
      continue;
    }
    const auto check = sent_at_[i] + check_after;
    if (now < check) {
      next_due_ = std::min(next_due_, check);
      continue;
    }
    if (!on_link_[i]) {
      Finish(i);  // off the link: the kernel resolves the gateway instead
      continue;
    }
    if (read_number_at_send_[i] == reads_) continue;  // no read since its trigger yet
    // The table had no room for it: ask again later, with fewer in flight.
    overflow = true;
    --listening_;
    --in_flight_;
    last_change_ = now;
    if (++attempts_[i] >= kMaxAttempts) {
      stage_[i] = kDone;
      unchecked_.push_back(i);
      unchecked_reason_ = "neighbour table full";
    } else {
      stage_[i] = kPending;
      queue_.push_back(i);
    }
  }
  std::erase_if(active_,
                [this](size_t i) { return stage_[i] != kListening && stage_[i] != kHeld; });
  if (overflow) {
    window_ = std::max(std::min(window_, static_cast<int>(accepted * 3 / 4)), kMinWindow);
  }
  if (queue_head_ >= queue_.size() && listening_ == 0) {
    std::sort(unchecked_.begin(), unchecked_.end());
    return false;
  }
  if (now - last_change_ >= std::chrono::milliseconds(kStallMs)) {
    GiveUp("the neighbour table did not settle in time");
    return false;
  }
  return true;
}

bool NeighbourSweepKernelLinux::Next(int wait_ms, std::vector<SweepAnswer>* answers) {
  if (finished_) return false;
  const auto deadline = ports_.now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  std::vector<NeighbourChange> changes;
  while (true) {
    Trigger();
    if (!Look(answers)) {
      finished_ = true;
      return false;
    }
    const auto now = ports_.now();
    if (now >= deadline || !answers->empty()) return true;
    const auto until = std::min(deadline, next_due_);
    const int ms = static_cast<int>(
        std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 1));
    changes.clear();
    if (!ports_.changes(has_interface_ ? ifindex_ : 0, ms, &changes)) read_due_ = true;
    for (const NeighbourChange& c : changes) Apply(c);
  }
}

std::vector<size_t> NeighbourSweepKernelLinux::Unchecked() const {
  return unchecked_;
}

std::string NeighbourSweepKernelLinux::UncheckedReason() const {
  return unchecked_reason_;
}

}  // namespace kvr
