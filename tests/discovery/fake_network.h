#pragma once
// Neighbour table, ICMP echo and URL opener doubles for the scanner. Each records what it was
// asked and can take a realistic time on the loop it is given.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/host_facts.h"
#include "runtime/network_probe.h"

namespace kvr::testing {

// A neighbour table: known addresses resolve to their MAC, others to nothing. Resolving an
// address that is not known costs `miss_ms` of blocking time unless a batch already tried it.
class FakeArp : public ArpResolver {
 public:
  explicit FakeArp(EventLoop* loop = nullptr) : loop_(loop) {}

  MacBytes Resolve(uint32_t destination, uint32_t source) override {
    resolve_calls.push_back({destination, source});
    auto it = table.find(destination);
    if (it != table.end()) return it->second;
    if (loop_ && miss_ms > 0 && !tried_.count(destination)) loop_->SleepMs(miss_ms);
    return kMacNotFound;
  }

  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& destinations, uint32_t source,
                                   int timeout_ms) override {
    batches.push_back({destinations, timeout_ms});
    (void)source;
    std::vector<MacBytes> out;
    bool any_missing = false;
    for (uint32_t d : destinations) {
      tried_[d] = true;
      auto it = table.find(d);
      any_missing |= (it == table.end());
      out.push_back(it == table.end() ? kMacNotFound : it->second);
    }
    // The table gives up on an absent host only when its own wait ends.
    if (loop_) loop_->ProcessEventsFor(any_missing ? std::min(batch_miss_ms, timeout_ms) : hit_ms);
    return out;
  }

  std::string ResolveAllMethod() const override { return method; }

  struct Batch {
    std::vector<uint32_t> destinations;
    int timeout_ms = 0;
  };
  std::string method;  // how ResolveAll says it asked (empty: it does not say)
  std::map<uint32_t, MacBytes> table;
  std::vector<std::pair<uint32_t, uint32_t>> resolve_calls;
  std::vector<Batch> batches;
  int miss_ms = 0;        // a single unresolved request
  int batch_miss_ms = 0;  // a batch with absent hosts
  int hit_ms = 0;         // a batch in which every host answered

 private:
  EventLoop* loop_;
  std::map<uint32_t, bool> tried_;
};

// Echo replies from the addresses in `alive`; a sweep with silent hosts lasts until the last
// echo's time-out, as the real one does.
class FakeIcmp : public IcmpEcho {
 public:
  explicit FakeIcmp(EventLoop* loop = nullptr) : loop_(loop) {}

  bool Ping(uint32_t address, int packet_size, int timeout_ms) override {
    singles.push_back({address, packet_size});
    const bool ok = alive.count(address) > 0;
    if (loop_) loop_->ProcessEventsFor(ok ? reply_ms : timeout_ms);
    return ok;
  }

  std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int packet_size, int count,
                            int gap_ms, int timeout_ms) override {
    sweeps.push_back({addresses, packet_size, count, gap_ms, timeout_ms});
    std::vector<bool> out;
    bool any_silent = false;
    for (uint32_t a : addresses) {
      out.push_back(alive.count(a) > 0);
      any_silent |= !out.back();
    }
    if (loop_) {
      const int last_sent = (count - 1) * gap_ms;
      loop_->ProcessEventsFor(last_sent + (any_silent ? timeout_ms : reply_ms));
    }
    return out;
  }

  std::string Method() const override { return "fake"; }

  struct Sweep {
    std::vector<uint32_t> addresses;
    int packet_size = 0;
    int count = 0;
    int gap_ms = 0;
    int timeout_ms = 0;
  };
  std::map<uint32_t, bool> alive;
  std::vector<Sweep> sweeps;
  std::vector<std::pair<uint32_t, int>> singles;
  int reply_ms = 1;

 private:
  EventLoop* loop_;
};

class FakeUrlOpener : public UrlOpener {
 public:
  void Open(const std::string& url) override { opened.push_back(url); }
  void OpenPage(const std::string& path) override { pages.push_back(path); }
  std::vector<std::string> opened;
  std::vector<std::string> pages;
};

}  // namespace kvr::testing
