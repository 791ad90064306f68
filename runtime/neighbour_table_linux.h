#pragma once
// The kernel's IPv4 neighbour table over rtnetlink, for the Linux neighbour ports: the whole table
// at once (a dump) and its changes as the kernel announces them (the RTNLGRP_NEIGH group), so a
// sweep looks at the table when something happened instead of reading all of it again and again;
// and the trigger datagrams that make the kernel resolve an address.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "runtime/network_probe.h"

namespace kvr {

struct NeighbourEntry {
  int state = 0;  // NUD_* bits
  bool has_mac = false;
  MacBytes mac{};
};
using NeighbourTable = std::unordered_map<uint32_t, NeighbourEntry>;  // by address, host order

// One IPv4 entry as a netlink message tells it: new or changed, or gone.
struct NeighbourChange {
  uint32_t address = 0;  // host order
  int ifindex = 0;
  bool gone = false;  // RTM_DELNEIGH
  NeighbourEntry entry;
};

// How a netlink datagram ends.
enum class NetlinkBatch : uint8_t {
  kMore,   // parts of a dump, or announcements: more may follow
  kDone,   // the end of a dump
  kError,  // an error message, or a datagram that does not parse
};

// Appends the IPv4 neighbour messages (RTM_NEWNEIGH, RTM_DELNEIGH) of one netlink datagram; every
// length is checked, other messages and families are skipped.
NetlinkBatch ParseNeighbourMessages(const uint8_t* data, size_t length,
                                    std::vector<NeighbourChange>* out);

// Of two entries for one address (one per interface), the one that tells most: usable, then
// being resolved, then failed.
bool BetterNeighbour(const NeighbourEntry& candidate, const NeighbourEntry& current);

class NeighbourTableReader {
 public:
  NeighbourTableReader();
  ~NeighbourTableReader();
  NeighbourTableReader(const NeighbourTableReader&) = delete;
  NeighbourTableReader& operator=(const NeighbourTableReader&) = delete;

  // The IPv4 entries on `ifindex` (0: every interface), the best one per address; false when the
  // table cannot be read.
  bool Read(int ifindex, NeighbourTable* out);

  // Waits up to `wait_ms` for the kernel to announce changes and appends those on `ifindex` (0:
  // every interface). False when announcements were lost (the kernel had more than the socket
  // holds) or cannot be had at all: the caller reads the whole table instead.
  bool Changes(int ifindex, int wait_ms, std::vector<NeighbourChange>* out);

 private:
  int dump_fd_ = -1;
  int events_fd_ = -1;
  uint32_t sequence_ = 0;
};

// Trigger datagrams to the discard port, a few destinations per socket: datagrams that wait for
// resolution count against the sending socket's buffer.
class TriggerSockets {
 public:
  static constexpr size_t kTriggersPerSocket = 16;

  TriggerSockets() = default;
  ~TriggerSockets() { Close(); }
  TriggerSockets(const TriggerSockets&) = delete;
  TriggerSockets& operator=(const TriggerSockets&) = delete;

  // Sends one datagram to `destination`, from `source` out of `ifindex` when source is not 0;
  // answers 0 or the errno of the failed send (EAGAIN when the socket is full).
  int Send(uint32_t destination, uint32_t source, int ifindex);
  void Close();

 private:
  int fd_ = -1;
  size_t on_socket_ = 0;
};

}  // namespace kvr
