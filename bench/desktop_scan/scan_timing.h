#pragma once
// What the desktop scan timers of both front ends share: the app's own ICMP and neighbour parts
// wrapped so that each phase's time is read, the app's log copied with the time of each line, and
// the figures printed as one line per scan.
//
// The time before the walk runs from the scan click to the first "Scan IP:" line of the scanner
// window's log: the line the walk writes for its first host.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "runtime/host_facts.h"
#include "runtime/network_probe.h"

namespace kvr::bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

// The scan's phases, in the order the scanner runs them.
struct ScanTimes {
  Clock::time_point click{};
  Clock::time_point ping_start{}, ping_end{};
  Clock::time_point resolve_start{}, resolve_end{};
  Clock::time_point walk{};  // the first "Scan IP:" line
  Clock::time_point done{};  // the scan's end
  int answered_echo = 0;
  int found_mac = 0;
};

class TimedIcmp : public IcmpEcho {
 public:
  TimedIcmp(std::unique_ptr<IcmpEcho> inner, ScanTimes& times)
      : inner_(std::move(inner)), times_(times) {}
  bool Ping(uint32_t a, int size, int timeout_ms) override {
    return inner_->Ping(a, size, timeout_ms);
  }
  std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int size, int count, int gap,
                            int timeout_ms) override {
    times_.ping_start = Clock::now();
    auto out = inner_->PingAll(addresses, size, count, gap, timeout_ms);
    times_.ping_end = Clock::now();
    times_.answered_echo = 0;
    for (bool b : out) times_.answered_echo += b ? 1 : 0;
    return out;
  }
  std::string Method() const override { return inner_->Method(); }

 private:
  std::unique_ptr<IcmpEcho> inner_;
  ScanTimes& times_;
};

class TimedArp : public ArpResolver {
 public:
  TimedArp(std::unique_ptr<ArpResolver> inner, ScanTimes& times)
      : inner_(std::move(inner)), times_(times) {}
  MacBytes Resolve(uint32_t d, uint32_t s) override { return inner_->Resolve(d, s); }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t s,
                                   int timeout_ms) override {
    times_.resolve_start = Clock::now();
    auto out = inner_->ResolveAll(d, s, timeout_ms);
    times_.resolve_end = Clock::now();
    times_.found_mac = 0;
    for (const MacBytes& m : out) times_.found_mac += m != kMacNotFound ? 1 : 0;
    return out;
  }
  std::string ResolveAllMethod() const override { return inner_->ResolveAllMethod(); }
  bool EntryUnconfirmed(uint32_t d) override { return inner_->EntryUnconfirmed(d); }

 private:
  std::unique_ptr<ArpResolver> inner_;
  ScanTimes& times_;
};

// The stream the app's log copy (LogMirror) writes to: keeps each line with the time it ended.
class StampedLines : public std::streambuf {
 public:
  std::vector<std::pair<Clock::time_point, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // When the first line starting with `text` came after `since`, if one did.
  bool FirstAfter(Clock::time_point since, const std::string& text, Clock::time_point* at) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [t, line] : lines_) {
      if (t >= since && line.find(text) != std::string::npos) {
        *at = t;
        return true;
      }
    }
    return false;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex_);
    if (c == '\n') {
      lines_.emplace_back(Clock::now(), std::move(current_));
      current_.clear();
    } else {
      current_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::string current_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// The system's adapters, the one with `address` alone: the app picks it as the user would.
class OnlyAdapter : public AdapterSource {
 public:
  OnlyAdapter(std::unique_ptr<AdapterSource> inner, std::string address)
      : inner_(std::move(inner)), address_(std::move(address)) {}
  std::optional<std::vector<RawAdapter>> Enumerate(std::string* error) override {
    auto all = inner_->Enumerate(error);
    if (!all) return all;
    std::vector<RawAdapter> kept;
    for (const RawAdapter& a : *all) {
      if (a.address == address_) kept.push_back(a);
    }
    return kept;
  }

 private:
  std::unique_ptr<AdapterSource> inner_;
  std::string address_;
};

class NoBrowser : public UrlOpener {
 public:
  void Open(const std::string&) override {}
  void OpenPage(const std::string&) override {}
};

// The timer's command line: --local ADDRESS --first N --last N (defaults: the lab's PC, 1-254).
struct TimerOptions {
  std::string local = "10.77.0.1";
  int first = 1;
  int last = 254;
  int bound_ms = 120000;  // the whole scan, walk included
  bool ok = true;
};

inline TimerOptions ParseTimerOptions(int argc, char** argv) {
  TimerOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--local" && has_value) {
      o.local = argv[++i];
    } else if (a == "--first" && has_value) {
      o.first = std::atoi(argv[++i]);
    } else if (a == "--last" && has_value) {
      o.last = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--local ADDRESS] [--first N] [--last N]\n", argv[0]);
      o.ok = false;
    }
  }
  return o;
}

// "desktop_scan front=win32 before_walk_ms=... ping_ms=... resolve_ms=... ..." on standard output.
inline void PrintTimes(const char* front, const ScanTimes& t, int listed, const std::string& how) {
  std::printf(
      "desktop_scan front=%s before_walk_ms=%.1f to_ping_ms=%.1f ping_ms=%.1f between_ms=%.1f "
      "resolve_ms=%.1f to_walk_ms=%.1f scan_ms=%.1f echo_answers=%d macs=%d listed=%d "
      "icmp=\"%s\"\n",
      front, MsSince(t.click, t.walk), MsSince(t.click, t.ping_start),
      MsSince(t.ping_start, t.ping_end), MsSince(t.ping_end, t.resolve_start),
      MsSince(t.resolve_start, t.resolve_end), MsSince(t.resolve_end, t.walk),
      MsSince(t.click, t.done), t.answered_echo, t.found_mac, listed, how.c_str());
  std::fflush(stdout);
}

}  // namespace kvr::bench
