#pragma once
// The neighbour sweep through the kernel's neighbour table, for ordinary users: a datagram to the
// discard port makes the kernel resolve an address, the table (over rtnetlink: the changes the
// kernel announces, a whole read only where an entry must be confirmed) tells the outcome. The
// table is shared by the whole system and holds at most gc_thresh3 entries; an address the
// kernel is still resolving cannot be evicted, and one that finds the table full gets no entry at
// all and is never asked. So only a window of addresses is in flight at once, kept below the
// table's limits, and an address that got no entry although it is on the link is noticed, asked
// again with a smaller window, and reported as not checked when it never fits.
//
// Each address is listened to for the sweep's time-out from its trigger and counted silent when
// that ends; its entry stays in the table until the kernel gives up on it (FAILED, about 3 s),
// so it is counted against the window until then, and the window is refilled as entries fail.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/neighbour_sweep.h"
#include "runtime/neighbour_sweep_linux.h"
#include "runtime/neighbour_table_linux.h"

namespace kvr {

struct NeighbourTableLimits {
  int gc_thresh2 = 512;   // soft limit: above it the kernel evicts entries older than 5 s
  int gc_thresh3 = 1024;  // hard limit: no entry beyond it
  bool read = false;      // false: not readable here (inside a namespace), the kernel's defaults
};

// The limits of the table, from /proc/sys/net/ipv4/neigh/default (or `directory`).
NeighbourTableLimits ReadNeighbourTableLimits(
    const std::string& directory = "/proc/sys/net/ipv4/neigh/default");

// How many addresses may be in flight at once: halfway between the soft and the hard limit, less
// the entries the table already holds, so that a quarter of the hard limit stays for everyone
// else; never fewer than kMinWindow.
int SweepWindow(const NeighbourTableLimits& limits, int entries_present);

// What the sweep needs from the system; tests give it a table and a clock of their own.
struct KernelSweepPorts {
  using Clock = std::chrono::steady_clock;
  // The IPv4 entries on `ifindex` (0: every interface), the best one per address; false when the
  // table cannot be read.
  std::function<bool(int ifindex, NeighbourTable* out)> read_table;
  // Sends one trigger datagram to `destination` (from `source` out of `ifindex` when source is
  // not 0); answers 0 or the errno of the failed send.
  std::function<int(uint32_t destination, uint32_t source, int ifindex)> send;
  // The end of a round of sends (the sockets used for it may be closed).
  std::function<void()> end_round;
  std::function<std::vector<LinkInterface>()> interfaces;
  std::function<NeighbourTableLimits()> limits;
  std::function<Clock::time_point()> now;
  // Waits up to `wait_ms` for the table to change and appends the changes on `ifindex` (0: every
  // interface); false when changes were lost, so that the table is to be read whole.
  std::function<bool(int ifindex, int wait_ms, std::vector<NeighbourChange>* out)> changes;
};

// The system's: rtnetlink, UDP datagrams to the discard port, /proc, the steady clock.
KernelSweepPorts SystemKernelSweepPorts();

class NeighbourSweepKernelLinux : public NeighbourSweep {
 public:
  static constexpr int kMinWindow = 16;
  // An address asked this often without ever getting an entry is reported as not checked.
  static constexpr int kMaxAttempts = 4;
  // A sweep that sees no entry change for this long gives up on what is left (not checked).
  static constexpr int kStallMs = 8000;

  // How long after its trigger an address must have an entry: without one, an address on the
  // link found the table full; one off the link never gets one (the gateway is resolved).
  static constexpr int kNoEntryGraceMs = 250;
  // Longest an unanswered address is counted against the table after its window, should the
  // kernel's word that it gave up never come.
  static constexpr int kHeldMaxMs = 6000;
  // Longest wait for the kernel's announcements before the sweep looks again by itself.
  static constexpr int kIdleMs = 100;

  NeighbourSweepKernelLinux() : NeighbourSweepKernelLinux(SystemKernelSweepPorts()) {}
  explicit NeighbourSweepKernelLinux(KernelSweepPorts ports) : ports_(std::move(ports)) {}
  ~NeighbourSweepKernelLinux() override = default;
  NeighbourSweepKernelLinux(const NeighbourSweepKernelLinux&) = delete;
  NeighbourSweepKernelLinux& operator=(const NeighbourSweepKernelLinux&) = delete;

  std::string Method() const override;
  bool Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms, int passes,
             std::string* error) override;
  bool Next(int wait_ms, std::vector<SweepAnswer>* answers) override;
  std::vector<size_t> Unchecked() const override;
  std::string UncheckedReason() const override;

  // The window the sweep started with and the one it ended with (smaller after an overflow).
  int initial_window() const { return initial_window_; }
  int window() const { return window_; }

 private:
  using Clock = KernelSweepPorts::Clock;
  // kListening: asked, within its window. kHeld: its window is over (silent), its entry is still
  // being resolved and takes room in the table.
  enum Stage : uint8_t { kPending, kListening, kHeld, kDone };

  void Trigger();
  bool Look(std::vector<SweepAnswer>* answers);  // false: the sweep is over
  bool ReadWhole();                              // false: the table cannot be read
  void Apply(const NeighbourChange& change);
  void Finish(size_t i);
  void GiveUp(const std::string& reason);

  KernelSweepPorts ports_;
  std::vector<uint32_t> hosts_;
  std::vector<Stage> stage_;
  std::vector<bool> seen_;     // had an entry at some look
  std::vector<bool> on_link_;  // in a subnet of the interface swept from
  std::vector<int> attempts_;
  std::vector<Clock::time_point> sent_at_;
  std::vector<size_t> read_number_at_send_;           // reads_ when it was asked
  std::vector<std::optional<NeighbourEntry>> entry_;  // as last seen since its trigger
  std::unordered_map<uint32_t, size_t> index_of_;
  std::vector<size_t> queue_;   // pending indexes, in the order they are asked
  std::vector<size_t> active_;  // listening and held, in the order they were asked
  size_t queue_head_ = 0;
  size_t in_flight_ = 0;  // listening and held: the room taken in the table
  size_t listening_ = 0;
  std::chrono::milliseconds window_ms_{1};
  size_t reads_ = 0;       // whole reads of the table so far
  bool read_due_ = false;  // changes were lost
  Clock::time_point next_due_;
  int ifindex_ = 0;
  bool has_interface_ = false;
  uint32_t source_ = 0;
  int window_ = 0;
  int initial_window_ = 0;
  bool finished_ = true;
  Clock::time_point last_change_;
  std::vector<size_t> unchecked_;
  std::string unchecked_reason_;
};

}  // namespace kvr
