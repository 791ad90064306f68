/*
 * Finds out which devices are present and repeats that on a schedule. PresenceLoop::Run picks the
 * targets, PresenceCheck::Round locks them in batches, and Look asks each batch by ARP and then
 * pings what the link left open. Results are written by target index, so they line up with the
 * targets whatever order the answers come in. HeldLocks ties the locks to one batch, and the clock
 * both paces the loop and carries the stop signal that ends it.
 */
#include "dashboard/presence.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace kvr::dashboard {

namespace {

// However a sweep behaves, a round waits for it no longer than its own time-outs and this.
constexpr int kSweepMarginMs = 10000;
// The longest single wait for answers, so the loop in Look gets back to its deadline even when
// nothing arrives.
constexpr int kSweepWaitMs = 100;

constexpr MacBytes kAnyMac{};

// The steady clock, because a change of the system time must not stretch or cut a deadline.
int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The locks a round took, given back however the round ends.
class HeldLocks {
 public:
  explicit HeldLocks(fleet::DeviceLocks& locks) : locks_(locks) {}
  ~HeldLocks() {
    for (uint32_t address : held_) locks_.Unlock(address);
  }
  void Release(uint32_t address) {
    const auto it = std::find(held_.begin(), held_.end(), address);
    if (it == held_.end()) return;
    // Taken off the list before the unlock, so neither a second Release nor the destructor unlocks
    // an address that someone else may hold by then.
    held_.erase(it);
    locks_.Unlock(address);
  }
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;
  bool Take(uint32_t address) {
    // A busy device is passed over without waiting. It isn't recorded, so this round won't unlock
    // what it doesn't own.
    if (!locks_.TryLock(address)) return false;
    held_.push_back(address);
    return true;
  }

 private:
  fleet::DeviceLocks& locks_;
  std::vector<uint32_t> held_;
};

}  // namespace

PresenceCheck::PresenceCheck(PresencePorts ports, fleet::DeviceLocks& locks,
                             PresenceOptions options)
    : ports_(std::move(ports)), locks_(locks), options_(options) {}

std::vector<Presence> PresenceCheck::Round(const std::vector<PresenceTarget>& targets,
                                           const std::function<bool()>& stop) {
  // Targets start as skipped, and Look overwrites those it was given. A busy device, or one not
  // reached before the stop, keeps this value.
  std::vector<Presence> results(targets.size(), Presence::kSkipped);
  if (!CanCheck()) return results;
  // At least one, since with a limit of 0 the loop would take nothing and never advance.
  const size_t limit = std::max<size_t>(options_.max_held, 1);
  size_t next = 0;
  while (next < targets.size() && !(stop && stop())) {
    // Lives for one batch: what Look hasn't released is unlocked before the next batch is taken.
    // With a limit of 128, 300 free targets go as 128, 128 and 44.
    HeldLocks locks(locks_);
    std::vector<size_t> held;
    for (; next < targets.size() && held.size() < limit; ++next) {
      if (locks.Take(targets[next].address)) held.push_back(next);
    }
    if (!held.empty()) {
      Look(targets, held, results, [&](uint32_t address) { locks.Release(address); });
    }
  }
  return results;
}

void PresenceCheck::Look(const std::vector<PresenceTarget>& targets,
                         const std::vector<size_t>& held, std::vector<Presence>& results,
                         const std::function<void(uint32_t)>& release) {
  // The state moves one way: kUnknown may become either of the others and kAnotherHost may become
  // kTheDevice, but kTheDevice is final.
  enum class Link { kUnknown, kTheDevice, kAnotherHost };
  std::vector<uint32_t> hosts;
  for (size_t i : held) hosts.push_back(targets[i].address);
  std::vector<Link> link(held.size(), Link::kUnknown);

  if (ports_.sweep) {
    const auto sweep = ports_.sweep();
    std::string error;
    if (sweep && sweep->Start(hosts, 0, options_.arp_timeout_ms, options_.arp_passes, &error)) {
      // With the default options this is 1000 * 2 + 10000, so 12 seconds from now.
      const int64_t deadline =
          SteadyNowMs() +
          static_cast<int64_t>(options_.arp_timeout_ms) * std::max(options_.arp_passes, 1) +
          kSweepMarginMs;
      std::vector<SweepAnswer> answers;
      bool running = true;
      while (running && SteadyNowMs() < deadline) {
        answers.clear();
        running = sweep->Next(kSweepWaitMs, &answers);
        for (const SweepAnswer& a : answers) {
          // An address without a MAC stays kUnknown and so gets an echo below.
          if (a.index >= hosts.size() || a.mac == kMacNotFound) continue;
          const MacBytes& mac = targets[held[a.index]].mac;
          // The device's own MAC settles it; another host keeps the address only until the
          // device answers too.
          if (mac == kAnyMac || a.mac == mac) {
            // Settled: a job waiting for the device need not wait for the rest of the round.
            if (link[a.index] != Link::kTheDevice) release(hosts[a.index]);
            link[a.index] = Link::kTheDevice;
          } else if (link[a.index] == Link::kUnknown) {
            link[a.index] = Link::kAnotherHost;
          }
        }
      }
    }
  }

  // An echo for what the link did not settle: an address beyond a router, or one that stayed
  // silent (a radio asleep may wake for it). Never for an address another host answered: its
  // echo would be that host's.
  std::vector<size_t> ping;
  // ping holds positions in held, not in targets. If held is {4, 7, 9} and only position 1 is
  // pinged, echoed[0] belongs to results[7].
  std::vector<uint32_t> ping_hosts;
  for (size_t k = 0; k < held.size(); ++k) {
    if (link[k] == Link::kUnknown) {
      ping.push_back(k);
      ping_hosts.push_back(hosts[k]);
    } else if (link[k] == Link::kAnotherHost) {
      release(hosts[k]);
    }
  }
  std::vector<bool> echoed;
  if (ports_.echo && !ping.empty()) {
    const auto echo = ports_.echo();
    if (echo) {
      echoed = echo->PingAll(ping_hosts, options_.echo_size, options_.echo_count,
                             options_.echo_gap_ms, options_.echo_timeout_ms);
    }
  }
  for (size_t k = 0; k < held.size(); ++k) {
    // The verdict from the link comes first, with unknown counted as offline; a successful echo
    // then raises it to online.
    results[held[k]] = link[k] == Link::kTheDevice ? Presence::kOnline : Presence::kOffline;
  }
  // echoed is empty when no echo could be made, hence the second bound; those devices stay
  // offline.
  for (size_t j = 0; j < ping.size() && j < echoed.size(); ++j) {
    if (echoed[j]) results[held[ping[j]]] = Presence::kOnline;
  }
}

namespace {

class SystemPresenceClock : public PresenceClock {
 public:
  int64_t SteadyMs() override { return SteadyNowMs(); }
  int64_t SystemMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool WaitMs(int64_t ms) override {
    std::unique_lock lock(mutex_);
    // The predicate ignores spurious wake-ups and ends the wait at once if Stop came before it.
    // The flag is not reset, so later waits return false too.
    stopped_cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                         [&] { return stopped_; });
    return !stopped_;
  }
  void Stop() override {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopped_cv_.notify_all();
  }
  bool Stopped() override {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<PresenceClock> MakeSystemPresenceClock() {
  return std::make_unique<SystemPresenceClock>();
}

// The check and the clock are kept by reference and must outlive the loop.
PresenceLoop::PresenceLoop(PresenceCheck& check, PresenceClock& clock, int64_t interval_ms,
                           std::function<std::vector<PresenceTarget>()> targets,
                           std::function<void(const PresenceRound&)> done)
    : check_(check),
      clock_(clock),
      interval_ms_(std::max<int64_t>(interval_ms, 1)),
      targets_(std::move(targets)),
      done_(std::move(done)) {}

void PresenceLoop::Run() {
  // Due at once, so the first pass is a full round.
  int64_t next_full = clock_.SteadyMs();
  for (;;) {
    const int64_t now = clock_.SteadyMs();
    PresenceRound round;
    if (now >= next_full) {
      round.full = true;
      round.targets = targets_();
      // Replaced, not added to: a device that left the table is forgotten and counts as new if it
      // comes back.
      looked_at_ = std::set<PresenceTarget>(round.targets.begin(), round.targets.end());
    } else {
      for (const PresenceTarget& t : targets_()) {
        // Online devices are not entered here, so one that turns offline before the next full
        // round can still be picked. The set compares address and MAC, so a new MAC at a known
        // address is a new device.
        if (!t.online && looked_at_.insert(t).second) round.targets.push_back(t);
      }
    }
    if (round.full || !round.targets.empty()) {
      round.started_ms = clock_.SystemMs();
      // A big table takes several batches: the server's stop does not wait for them all.
      round.results = check_.Round(round.targets, [this] { return clock_.Stopped(); });
      round.checked_ms = clock_.SystemMs();
      done_(round);
    }
    // With an interval of 60 s, a round of 3 s is followed 60 s after its start, and one of 65 s
    // at 66 s, after the breath.
    if (round.full) next_full = std::max(now + interval_ms_, clock_.SteadyMs() + kBreathMs);
    // Capped at kPollMs so that devices new to the table are noticed between full rounds.
    const int64_t wait = std::min<int64_t>(next_full - clock_.SteadyMs(), kPollMs);
    if (!clock_.WaitMs(std::max<int64_t>(wait, 0))) return;
  }
}

}  // namespace kvr::dashboard
