#pragma once
// The dashboard's presence check: whether the known devices are there, from ARP and ICMP alone.
// It never opens a TCP connection to a device, so it can never be taken for the data of a file
// that another program of ours is writing to it, and it asks nothing of the device's firmware.
//
// A round holds each device's lock (fleet::DeviceLocks, with the PC's shared locks) while it
// looks, and lets go of it as soon as the device is settled: a device that a job or another
// program holds is skipped and keeps its state. Addresses
// are asked for their MAC address on the local link first; a device answers there only with its
// own MAC (another MAC at its address is another host: the device is not there). What could not be
// asked on the link (an address beyond a router, a sweep that could not start) and what stayed
// silent is pinged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fleet/device_lock.h"
#include "runtime/neighbour_sweep.h"
#include "runtime/network_probe.h"

namespace kvr::dashboard {

struct PresenceTarget {
  uint32_t address = 0;  // host order
  MacBytes mac{};        // the device's; all zero: any MAC at the address counts
  bool online = false;   // as the table has it now
  uint64_t mark = 0;     // the table's own, handed back with the round
  bool operator<(const PresenceTarget& o) const {
    return std::pair(address, mac) < std::pair(o.address, o.mac);
  }
};

enum class Presence {
  kOnline,   // answered ARP with its MAC, or an echo
  kOffline,  // silent, or another host at its address
  kSkipped,  // held by a job or another program: not looked at
};

// What a round needs of the system; one instance per round. Either may be empty: without a sweep
// only echoes are asked, without an echo only the link.
struct PresencePorts {
  std::function<std::unique_ptr<NeighbourSweep>()> sweep;
  std::function<std::unique_ptr<IcmpEcho>()> echo;
};

struct PresenceOptions {
  int arp_timeout_ms = 1000;  // each address is listened to this long on the link, in all
  int arp_passes = 2;
  int echo_count = 2;  // echoes per address, this far apart, each awaited this long
  int echo_gap_ms = 300;
  int echo_timeout_ms = 1000;
  int echo_size = 32;
  size_t max_held = 128;  // devices held at once (each shared lock is an open file)
};

class PresenceCheck {
 public:
  PresenceCheck(PresencePorts ports, fleet::DeviceLocks& locks, PresenceOptions options = {});

  // One look at every target: one answer per target, in order. Once `stop` answers true (it is
  // asked between batches of max_held devices) the targets not looked at yet are skipped.
  std::vector<Presence> Round(const std::vector<PresenceTarget>& targets,
                              const std::function<bool()>& stop = {});

  bool CanCheck() const { return ports_.sweep || ports_.echo; }

 private:
  // `release` lets go of a device once it is settled.
  void Look(const std::vector<PresenceTarget>& targets, const std::vector<size_t>& held,
            std::vector<Presence>& results, const std::function<void(uint32_t)>& release);

  PresencePorts ports_;
  fleet::DeviceLocks& locks_;
  PresenceOptions options_;
};

// Time for the presence loop: the tests' is virtual.
class PresenceClock {
 public:
  virtual ~PresenceClock() = default;
  virtual int64_t SteadyMs() = 0;  // for the schedule
  virtual int64_t SystemMs() = 0;  // ms since 1970 (UTC), for last seen
  // Waits `ms` (or less); false once Stop was called.
  virtual bool WaitMs(int64_t ms) = 0;
  virtual void Stop() = 0;
  virtual bool Stopped() = 0;
};

// The steady and the system clock, and a wait that Stop ends at once.
std::unique_ptr<PresenceClock> MakeSystemPresenceClock();

// One round's outcome, handed to the table.
struct PresenceRound {
  std::vector<PresenceTarget> targets;
  std::vector<Presence> results;  // one per target
  int64_t started_ms = 0;         // system time at the round's start
  int64_t checked_ms = 0;         // and at its end
  bool full = false;              // every known device (else only devices not looked at before)
};

// Rounds of every known device `interval_ms` apart (from the start of one to the start of the
// next; one that runs long is followed after a short breath, never at once), the first at the
// start. In between, a device the table gains that is not online and that no round has looked at
// (a site's expected device, say) is looked at within `poll_ms`, on its own.
class PresenceLoop {
 public:
  static constexpr int kPollMs = 1000;
  static constexpr int kBreathMs = 1000;

  PresenceLoop(PresenceCheck& check, PresenceClock& clock, int64_t interval_ms,
               std::function<std::vector<PresenceTarget>()> targets,
               std::function<void(const PresenceRound&)> done);
  // Until the clock is stopped.
  void Run();

 private:
  PresenceCheck& check_;
  PresenceClock& clock_;
  int64_t interval_ms_;
  std::function<std::vector<PresenceTarget>()> targets_;
  std::function<void(const PresenceRound&)> done_;
  std::set<PresenceTarget> looked_at_;  // by address and MAC
};

// The table's counts as the last look left them.
struct PresenceCounts {
  size_t online = 0;
  size_t offline = 0;
  std::optional<int64_t> checked_ms;  // end of the last full round that looked at a device
  int64_t interval_ms = 0;            // 0: the check is off
};

}  // namespace kvr::dashboard
