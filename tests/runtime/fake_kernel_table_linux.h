#pragma once
// A model of the kernel's neighbour table as far as a sweep sees it, on virtual time: fixed
// capacity, entries the kernel is resolving cannot be evicted, a full table creates no entry and
// says nothing. For the kernel sweep's own suite and its run of the sweep's contract.

#include <linux/neighbour.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "runtime/neighbour_sweep_kernel_linux.h"

namespace kvr::fake_kernel {

inline constexpr uint32_t kPc = 0x0A4D0001;  // 10.77.0.1
inline constexpr MacBytes kPcMac{0x02, 0x77, 0x00, 0x00, 0x00, 0x01};

// The kernel's table as far as a sweep sees it. `capacity` is the room it really has (the hard
// limit less what other namespaces hold); `limits` is what /proc says.
class FakeKernel {
 public:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  int capacity = 1024;
  NeighbourTableLimits limits{512, 1024, true};
  int resolve_ms = 1000;                 // until an address that does not answer is FAILED
  int answer_ms = 1;                     // until a device's answer is in
  std::map<uint32_t, int> answer_after;  // slower devices: their answer time, ms
  bool lose_changes = false;             // every announcement is lost
  bool unreadable = false;               // the table cannot be read at all
  std::map<uint32_t, MacBytes> devices;
  std::map<uint32_t, int> send_errors;  // errno per destination
  int ifindex = 2;

  Clock::time_point now{};
  int refused = 0;  // triggers that found the table full
  size_t most_in_flight = 0;
  int whole_reads = 0;

  KernelSweepPorts Ports() {
    KernelSweepPorts p;
    p.read_table = [this](int, NeighbourTable* out) {
      if (unreadable) return false;
      ++whole_reads;
      Settle();
      out->clear();
      for (const auto& [address, e] : entries_) {
        NeighbourEntry n;
        n.state = e.state;
        if (e.state == NUD_REACHABLE) {
          n.has_mac = true;
          n.mac = devices.at(address);
        }
        (*out)[address] = n;
      }
      return true;
    };
    p.send = [this](uint32_t destination, uint32_t, int) { return Send(destination); };
    p.end_round = [] {};
    p.interfaces = [this] {
      LinkInterface li;
      li.ifindex = ifindex;
      li.name = "eth0";
      li.up = true;
      li.has_mac = true;
      li.mac = kPcMac;
      li.nets.push_back({kPc, 0xFFFFF000});  // 10.77.0.1/20
      return std::vector<LinkInterface>{li};
    };
    p.limits = [this] { return limits; };
    p.now = [this] { return now; };
    p.changes = [this](int, int wait_ms, std::vector<NeighbourChange>* out) {
      // Time runs to the next change the kernel would announce, or to the end of the wait.
      auto until = now + milliseconds(wait_ms);
      for (const auto& [address, e] : entries_) {
        if (e.state == NUD_INCOMPLETE)
          until = std::min(until, std::max(now, e.since + Due(address, e)));
      }
      now = until;
      Settle();
      if (lose_changes) {
        announced_.clear();
        return false;
      }
      out->insert(out->end(), announced_.begin(), announced_.end());
      announced_.clear();
      return true;
    };
    return p;
  }

 private:
  struct Entry {
    int state;
    Clock::time_point since;
    bool device;
  };

  milliseconds Due(uint32_t address, const Entry& e) const {
    if (!e.device) return milliseconds(resolve_ms);
    const auto it = answer_after.find(address);
    return milliseconds(it != answer_after.end() ? it->second : answer_ms);
  }

  // The kernel announces an entry that changes state, or goes; not one it creates.
  void Announce(uint32_t address, const Entry& e, bool gone) {
    NeighbourChange c;
    c.address = address;
    c.ifindex = ifindex;
    c.gone = gone;
    c.entry.state = e.state;
    if (e.state == NUD_REACHABLE) {
      c.entry.has_mac = true;
      c.entry.mac = devices.at(address);
    }
    announced_.push_back(c);
  }

  void Settle() {
    size_t in_flight = 0;
    for (auto& [address, e] : entries_) {
      if (e.state != NUD_INCOMPLETE) continue;
      if (now - e.since >= Due(address, e)) {
        e.state = e.device ? NUD_REACHABLE : NUD_FAILED;
        Announce(address, e, false);
      } else {
        ++in_flight;
      }
    }
    most_in_flight = std::max(most_in_flight, in_flight);
  }

  int Send(uint32_t destination) {
    if (auto it = send_errors.find(destination); it != send_errors.end()) return it->second;
    if ((destination & 0xFFFFF000) != (kPc & 0xFFFFF000)) return 0;  // via the gateway
    auto it = entries_.find(destination);
    if (it != entries_.end()) {
      if (it->second.state == NUD_FAILED) it->second.state = NUD_INCOMPLETE, it->second.since = now;
      return 0;
    }
    if (static_cast<int>(entries_.size()) >= capacity) {
      Settle();
      // Forced collection: only entries that are not being resolved go.
      std::erase_if(entries_, [this](const auto& kv) {
        if (kv.second.state == NUD_INCOMPLETE) return false;
        Announce(kv.first, kv.second, true);
        return true;
      });
    }
    if (static_cast<int>(entries_.size()) >= capacity) {
      ++refused;  // "neighbor table overflow!", and the datagram is dropped without an error
      return 0;
    }
    entries_[destination] = {NUD_INCOMPLETE, now, devices.count(destination) > 0};
    return 0;
  }

  std::map<uint32_t, Entry> entries_;
  std::vector<NeighbourChange> announced_;
};

}  // namespace kvr::fake_kernel
