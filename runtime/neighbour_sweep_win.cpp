#include "runtime/neighbour_sweep_win.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/platform.h"

namespace kvr {

std::string NeighbourSweepWin::Method() const {
  return "the system's neighbour table, " + std::to_string(kBatch) + " addresses at a time";
}

bool NeighbourSweepWin::Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms,
                              int passes, std::string* /*error*/) {
  if (!resolve_) {
    resolver_ = std::make_unique<ArpResolverWin>();
    resolve_ = [this](const std::vector<uint32_t>& batch, uint32_t from, int ms) {
      return resolver_->ResolveAllChecked(batch, from, ms);
    };
  }
  hosts_ = hosts;
  source_ = source;
  timeout_ms_ = std::max(timeout_ms, 1);
  passes_ = std::max(passes, 1);
  next_ = 0;
  started_ = true;
  unchecked_.clear();
  unchecked_reason_.clear();
  return true;
}

bool NeighbourSweepWin::Next(int /*wait_ms*/, std::vector<SweepAnswer>* answers) {
  if (!started_ || next_ >= hosts_.size()) return false;
  const size_t end = std::min(hosts_.size(), next_ + kBatch);
  const std::vector<uint32_t> batch(hosts_.begin() + static_cast<std::ptrdiff_t>(next_),
                                    hosts_.begin() + static_cast<std::ptrdiff_t>(end));
  // Each pass asks again what has not been found (a device may answer a later request). An
  // address is checked once any pass asked it for certain.
  std::vector<bool> found(batch.size(), false);
  std::vector<bool> checked(batch.size(), false);
  std::string reason;
  for (int pass = 0; pass < passes_; ++pass) {
    std::vector<uint32_t> ask;
    std::vector<size_t> at;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!found[i]) {
        ask.push_back(batch[i]);
        at.push_back(i);
      }
    }
    if (ask.empty()) break;
    const TableResolution r = resolve_(ask, source_, timeout_ms_);
    for (size_t k = 0; k < ask.size(); ++k) {
      // An answer missing from the resolution is one nobody asked.
      const NeighbourOutcome outcome =
          k < r.outcomes.size() ? r.outcomes[k] : NeighbourOutcome::kUnchecked;
      if (outcome == NeighbourOutcome::kUnchecked) {
        if (reason.empty()) reason = r.unchecked_reason;
        continue;
      }
      checked[at[k]] = true;
      if (outcome != NeighbourOutcome::kFound || k >= r.macs.size() || r.macs[k] == kMacNotFound) {
        continue;
      }
      found[at[k]] = true;
      if (answers) answers->push_back(SweepAnswer{next_ + at[k], r.macs[k]});
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!checked[i]) unchecked_.push_back(next_ + i);
  }
  if (!unchecked_.empty() && unchecked_reason_.empty()) {
    unchecked_reason_ = reason.empty() ? "not asked" : reason;
  }
  next_ = end;
  return next_ < hosts_.size();
}

std::unique_ptr<NeighbourSweep> MakeNeighbourSweep() {
  return std::make_unique<NeighbourSweepWin>();
}

}  // namespace kvr
