#pragma once
// Neighbour resolution of a whole range, any size: every address is asked for its MAC address on
// the local link, answers are handed out as they come (so that identity probes can start while
// the sweep goes on), and every address that could not be asked is accounted for, never dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/network_probe.h"

namespace kvr {

struct SweepAnswer {
  size_t index = 0;  // into the swept addresses
  MacBytes mac{};
};

class NeighbourSweep {
 public:
  virtual ~NeighbourSweep() = default;

  // How the addresses are asked, for the user ("raw ARP on eth0", "the kernel's neighbour
  // table, 768 addresses at a time").
  virtual std::string Method() const = 0;

  // Starts a sweep of `hosts` from the adapter whose address is `source` (0: the adapter whose
  // subnet holds the addresses). Each silent address is asked `passes` times in all; an address
  // is listened to for about `timeout_ms` in all. Answers false (and says why) when nothing can be
  // sent at all.
  virtual bool Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms,
                     int passes, std::string* error) = 0;

  // Waits up to `wait_ms` for the sweep to progress and appends the answers that came since the
  // last call. Answers false once the sweep is over; the answers that call appends are the last.
  virtual bool Next(int wait_ms, std::vector<SweepAnswer>* answers) = 0;

  // After the sweep: the indexes of the addresses that could not be checked (neither found nor
  // known to be silent), and why, in a few words ("neighbour table full").
  virtual std::vector<size_t> Unchecked() const = 0;
  virtual std::string UncheckedReason() const = 0;
};

}  // namespace kvr
