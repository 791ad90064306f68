#pragma once
// The neighbour sweep's contract, written once (neighbour_sweep_contract_test.cpp) and run by
// every back end that can sweep a table of the test's own: each back end's file makes its sweep
// over a model of its system's table holding `link`, on virtual time.

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "runtime/neighbour_sweep.h"

namespace kvr {

// The link as the sweep should find it. Every address is on the sweeping adapter's subnet,
// 10.77.0.0/24 (the adapter is 10.77.0.1).
struct SweepLink {
  std::map<uint32_t, MacBytes> devices;  // those that answer, with their MAC addresses
  std::set<uint32_t> unaskable;          // nothing can be sent to these
  bool unreadable = false;               // the table cannot be read at all
};

// The back end's sweep over a model of `link`; the model lives as long as the sweep.
std::unique_ptr<NeighbourSweep> MakeSweepOverFakeTable(const SweepLink& link);

}  // namespace kvr
