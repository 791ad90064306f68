#pragma once
// What a command's TARGET words mean: single addresses, ranges whose devices a scan finds, and
// `all` (a scan of the adapter's subnet or of the --range texts). Pure: the scans themselves are
// the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/host_facts.h"

namespace kvr::fleet {

struct TargetWords {
  std::vector<uint32_t> addresses;  // single addresses, in the order given
  std::vector<std::string> ranges;  // texts whose devices a scan finds (range words, then --range)
  bool default_subnet = false;      // `all` without --range: the adapter's subnet is scanned
  bool scans() const { return default_subnet || !ranges.empty(); }
};

// Parses every word before anything is scanned, so that a typo is refused first. `all_ranges`:
// what `all` scans instead of the adapter's subnet. Nothing, with a one-line error, for a word
// that is no address, range or `all`.
std::optional<TargetWords> ParseTargetWords(const std::vector<std::string>& words,
                                            const std::vector<std::string>& all_ranges,
                                            std::string* error);

// The single addresses, then the devices scans found; each address once, in that order.
std::vector<uint32_t> MergeTargets(const std::vector<uint32_t>& addresses,
                                   const std::vector<uint32_t>& found);

struct ScanPlan {
  std::vector<uint32_t> hosts;
  bool link_layer = true;
  uint32_t source = 0;      // the adapter's address, 0 without an adapter
  std::string description;  // "eth0 10.0.0.5/24" for a scan of an adapter's subnet
};

struct ScanPlanResult {
  std::optional<ScanPlan> plan;
  std::string error;
  bool usage_error = false;  // the error is the command's (a range), not the machine's
};

// The hosts a scan covers: the ranges, or the adapter's subnet when there are none (and with
// `subnet_too` the subnet beside the ranges). `adapter` is needed for the subnet and is taken into
// account (loopback, source address) when given.
ScanPlanResult PlanScan(const std::vector<std::string>& range_texts,
                        const std::optional<RawAdapter>& adapter, bool probe_only,
                        bool subnet_too = false);

// The adapter named `interface_name`, or the first one that is up with an IPv4 address and is
// no loopback. Nothing, with the reason, when there is none.
struct AdapterChoice {
  std::optional<RawAdapter> adapter;
  std::string error;
  bool usage_error = false;  // the named adapter does not exist
};
AdapterChoice ChooseAdapter(const std::vector<RawAdapter>& adapters,
                            const std::string& interface_name);

}  // namespace kvr::fleet
