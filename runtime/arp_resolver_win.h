#pragma once
// Neighbour (ARP) resolution on Windows.
//
// A single Resolve asks SendARP. Where SendARP is not supported (it answers ERROR_NOT_SUPPORTED
// at once), and for ResolveAll, which must not take one SendARP wait per silent host, a UDP
// datagram to the discard port makes the system resolve the address and the neighbour table
// (GetIpNetTable2) tells the outcome. An entry that has failed ends its wait at once.
//
// The system keeps a bounded neighbour cache (256 entries per interface by default), so a big
// range is triggered as the table has room: the entries it holds (answered, failed, or still
// being resolved after their address's window) count against kTableRoom, and the next addresses
// are triggered as entries go. An address that gets no entry is asked again, and reported as not
// checked (never as silent) when it never gets one.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"

namespace kvr {

// One address's entry in the neighbour table, as the resolution needs it.
struct TableEntry {
  bool has_mac = false;  // usable: it carries the MAC address
  MacBytes mac{};
  bool failed = false;  // the system gave up on it: no answer will come
  // Shown without a MAC in a state that always has one on Windows (wine shows every entry that
  // is being resolved, or has failed, so): this system will not say when it gives up.
  bool unreported = false;
};
using TableSnapshot = std::unordered_map<uint32_t, TableEntry>;  // by address, host order

// What resolving through the neighbour table needs from the system; tests give it a table and a
// clock of their own.
struct TableResolvePorts {
  using Clock = std::chrono::steady_clock;
  std::function<bool(TableSnapshot* out)> read_table;  // false: the table cannot be read
  std::function<bool(uint32_t destination)> trigger;   // false: nothing could be sent
  std::function<Clock::time_point()> now;
  std::function<void()> idle;  // between two looks at the table
  // When this program last made the system resolve `destination` by other means (an echo
  // request to it), if it did; may be empty.
  std::function<std::optional<Clock::time_point>(uint32_t destination)> asked_at;
};

// An echo request to an address on the link makes the system resolve that address: the Windows
// echo back end notes each one it sends (host order), and the table resolution of the same
// process takes it for the address's trigger. Kept for kNeighbourAskedMemoryMs.
inline constexpr int kNeighbourAskedMemoryMs = 10000;
void NoteNeighbourAsked(uint32_t address);
std::optional<std::chrono::steady_clock::time_point> NeighbourAskedAt(uint32_t address);

enum class NeighbourOutcome : uint8_t {
  kFound,
  kSilent,     // asked, and no answer came: its entry failed or stayed unresolved
  kUnchecked,  // never asked for certain: nothing sent, no entry ever made, the table unreadable
};

struct TableResolution {
  std::vector<MacBytes> macs;  // kMacNotFound unless found
  std::vector<NeighbourOutcome> outcomes;
  std::string unchecked_reason;  // why the first unchecked address is, in a few words
};

// How the table is asked: triggers go out while the table holds fewer than kTableRoom entries
// (kTableMinOutstanding at a time when it has stayed full for kTableFullWaitMs); an address that
// has no entry this long after its trigger found no room in the table (or is off the link) and is
// asked again, up to kMaxTriggers times in all, then left unchecked. The table is looked at every
// kTablePollMs.
inline constexpr size_t kTableRoom = 256;
inline constexpr size_t kTableMinOutstanding = 64;
inline constexpr int kTableFullWaitMs = 5000;
inline constexpr int kTableNoEntryGraceMs = 250;
inline constexpr int kTableMaxTriggers = 3;
inline constexpr int kTablePollMs = 25;
// An address whose entry is `unreported` is taken for silent this long after its trigger (or at
// the end of its window, when that is sooner): a neighbour on the link answers within
// milliseconds, and the scan gives a host no longer to answer an echo either.
inline constexpr int kTableUnreportedAnswerMs = 500;

// Resolves the addresses of `destinations` whose `settled` flag is clear through the table: each
// is triggered, then found (its entry has a MAC address), silent (its entry failed, or stayed
// unresolved `timeout_ms` after its trigger, or kTableUnreportedAnswerMs for an `unreported` one)
// or unchecked. An address whose entry is there at the first look and that `ports.asked_at` says
// was asked within `timeout_ms` (an echo) is not triggered again: that request was its trigger,
// and the first look already ends what it can. The `passes` share each address's
// window: one not found is triggered again a share after its first trigger, and so on. `result`
// holds the settled addresses' answers on entry (sized like `destinations`) and every answer on
// return.
void ResolveThroughTable(const std::vector<uint32_t>& destinations,
                         const std::vector<bool>& settled, int timeout_ms, int passes,
                         const TableResolvePorts& ports, TableResolution* result);

class ArpResolverWin : public ArpResolver {
 public:
  static constexpr int kResolveTimeoutMs = 3500;
  static constexpr int kNotFoundMemoryMs = 120000;

  explicit ArpResolverWin(EventLoop* loop = nullptr);
  ~ArpResolverWin() override;
  ArpResolverWin(const ArpResolverWin&) = delete;
  ArpResolverWin& operator=(const ArpResolverWin&) = delete;

  MacBytes Resolve(uint32_t destination, uint32_t source) override;
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& destinations, uint32_t source,
                                   int timeout_ms) override;
  bool EntryUnconfirmed(uint32_t destination) override;
  std::string ResolveAllMethod() const override { return "the system's neighbour table"; }
  // ResolveAll, telling a silent address from one that could not be checked.
  TableResolution ResolveAllChecked(const std::vector<uint32_t>& destinations, uint32_t source,
                                    int timeout_ms, int passes = 1);

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<uint32_t, uint32_t>;  // destination, source

  TableResolution Run(const std::vector<uint32_t>& destinations, uint32_t source, int timeout_ms,
                      int passes, bool handle_events);

  EventLoop* loop_;
  bool winsock_ = false;
  bool send_arp_unsupported_ = false;
  std::map<Key, Clock::time_point> not_found_;  // until when
};

}  // namespace kvr
