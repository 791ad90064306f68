#include "runtime/neighbour_sweep_win.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/platform.h"

namespace kvr {

std::string NeighbourSweepWin::Method() const {
  return "the system's neighbour table, up to " + std::to_string(kTableRoom) +
         " addresses at a time";
}

bool NeighbourSweepWin::Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms,
                              int passes, std::string* /*error*/) {
  if (!resolve_) {
    resolver_ = std::make_unique<ArpResolverWin>();
    resolve_ = [this](const std::vector<uint32_t>& all, uint32_t from, int ms, int pass_count) {
      return resolver_->ResolveAllChecked(all, from, ms, pass_count);
    };
  }
  hosts_ = hosts;
  source_ = source;
  timeout_ms_ = std::max(timeout_ms, 1);
  passes_ = std::max(passes, 1);
  started_ = true;
  unchecked_.clear();
  unchecked_reason_.clear();
  return true;
}

bool NeighbourSweepWin::Next(int /*wait_ms*/, std::vector<SweepAnswer>* answers) {
  if (!started_) return false;
  started_ = false;
  const TableResolution r = resolve_(hosts_, source_, timeout_ms_, passes_);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    // An answer missing from the resolution is one nobody asked.
    const NeighbourOutcome outcome =
        i < r.outcomes.size() ? r.outcomes[i] : NeighbourOutcome::kUnchecked;
    if (outcome == NeighbourOutcome::kUnchecked) {
      unchecked_.push_back(i);
      continue;
    }
    if (outcome != NeighbourOutcome::kFound || i >= r.macs.size() || r.macs[i] == kMacNotFound) {
      continue;
    }
    if (answers) answers->push_back(SweepAnswer{i, r.macs[i]});
  }
  if (!unchecked_.empty()) {
    unchecked_reason_ = r.unchecked_reason.empty() ? "not asked" : r.unchecked_reason;
  }
  return false;
}

std::unique_ptr<NeighbourSweep> MakeNeighbourSweep() {
  return std::make_unique<NeighbourSweepWin>();
}

}  // namespace kvr
