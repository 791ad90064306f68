#pragma once
// A model of the system's neighbour table on Windows, on virtual time, for the table resolution's
// suite and the sweep's contract.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "runtime/arp_resolver_win.h"

namespace kvr::fake_table {

inline constexpr uint32_t kBase = 0x0A4D0000;  // 10.77.0.0

inline MacBytes MacOf(uint32_t address) {
  return {
      0x02, 0x5E, 0x91, 0xC3, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

// The system's neighbour table: a present host answers after answer_ms; an absent one fails after
// fail_ms, and its failed entry is dropped forget_ms after it was made. No entry is made while the
// table holds `room` entries.
struct TableModel {
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  size_t room = 1024;
  int answer_ms = 20;
  int fail_ms = 1000;
  int forget_ms = 3000;
  // The system never says that it gave up: entries without a MAC are shown as wine shows them.
  bool unreported = false;
  std::map<uint32_t, int> slow;  // present hosts that answer after this many ms instead
  std::set<uint32_t> present;
  std::set<uint32_t> refuse_send;
  std::map<uint32_t, MacBytes> macs;  // a present host's MAC address when not MacOf's
  bool unreadable = false;

  struct Entry {
    Clock::time_point made;
  };
  std::map<uint32_t, Entry> entries;
  // Addresses this program pinged, and when: each echo made the address's entry then.
  std::map<uint32_t, Clock::time_point> echoed;
  void Echo(uint32_t a, Clock::time_point at) {
    echoed[a] = at;
    if (!entries.count(a) && entries.size() < room) {
      entries[a] = Entry{at};
      ever_held.insert(a);
    }
  }
  std::set<uint32_t> ever_held;
  std::map<uint32_t, int> triggers;
  Clock::time_point now{};

  void Age() {
    std::erase_if(entries, [&](const auto& kv) {
      return !present.count(kv.first) && now - kv.second.made >= milliseconds(forget_ms);
    });
  }

  TableResolvePorts Ports() {
    TableResolvePorts p;
    p.now = [this] { return now; };
    p.idle = [this] { now += milliseconds(10); };
    p.asked_at = [this](uint32_t a) -> std::optional<Clock::time_point> {
      const auto it = echoed.find(a);
      if (it == echoed.end()) return std::nullopt;
      return it->second;
    };
    p.trigger = [this](uint32_t a) {
      if (refuse_send.count(a)) return false;
      ++triggers[a];
      Age();
      if (!entries.count(a) && entries.size() < room) {
        entries[a] = Entry{now};
        ever_held.insert(a);
      }
      return true;
    };
    p.read_table = [this](TableSnapshot* out) {
      if (unreadable) return false;
      Age();
      out->clear();
      for (const auto& [a, e] : entries) {
        TableEntry t;
        const auto age = now - e.made;
        const int answers_after = slow.count(a) ? slow.at(a) : answer_ms;
        if (present.count(a) && age >= milliseconds(answers_after)) {
          t.has_mac = true;
          const auto mac = macs.find(a);
          t.mac = mac != macs.end() ? mac->second : MacOf(a);
        } else if (unreported) {
          t.unreported = true;
        } else if (!present.count(a) && age >= milliseconds(fail_ms)) {
          t.failed = true;
        }
        (*out)[a] = t;
      }
      return true;
    };
    return p;
  }
};

}  // namespace kvr::fake_table
