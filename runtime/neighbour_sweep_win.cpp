// Windows: the neighbour sweep asks the system's neighbour table through the ARP resolver, one
// batch of addresses at a time, so the table never holds more pending entries than a batch. No raw
// link-layer access is to be had without a capture driver.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/neighbour_sweep.h"
#include "runtime/platform.h"

namespace kvr {
namespace {

// Well below the smallest per-interface neighbour cache a Windows PC is likely to have.
constexpr size_t kBatch = 128;

class NeighbourSweepWin : public NeighbourSweep {
 public:
  std::string Method() const override {
    return "the system's neighbour table, " + std::to_string(kBatch) + " addresses at a time";
  }

  bool Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms, int passes,
             std::string* error) override {
    resolver_ = MakeArpResolver();
    if (!resolver_) {
      if (error) *error = "the neighbour table cannot be read";
      return false;
    }
    hosts_ = hosts;
    source_ = source;
    timeout_ms_ = std::max(timeout_ms, 1);
    passes_ = std::max(passes, 1);
    next_ = 0;
    return true;
  }

  // Each call resolves one batch; it takes up to the sweep's time-out whatever `wait_ms` says.
  bool Next(int /*wait_ms*/, std::vector<SweepAnswer>* answers) override {
    if (!resolver_ || next_ >= hosts_.size()) return false;
    const size_t end = std::min(hosts_.size(), next_ + kBatch);
    std::vector<uint32_t> batch(hosts_.begin() + static_cast<std::ptrdiff_t>(next_),
                                hosts_.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<bool> found(batch.size(), false);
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
      const auto macs = resolver_->ResolveAll(ask, source_, timeout_ms_);
      for (size_t k = 0; k < ask.size() && k < macs.size(); ++k) {
        if (macs[k] == kMacNotFound) continue;
        found[at[k]] = true;
        if (answers) answers->push_back(SweepAnswer{next_ + at[k], macs[k]});
      }
    }
    next_ = end;
    return next_ < hosts_.size();
  }

  std::vector<size_t> Unchecked() const override { return {}; }
  std::string UncheckedReason() const override { return {}; }

 private:
  std::unique_ptr<ArpResolver> resolver_;
  std::vector<uint32_t> hosts_;
  uint32_t source_ = 0;
  int timeout_ms_ = 1;
  int passes_ = 1;
  size_t next_ = 0;
};

}  // namespace

std::unique_ptr<NeighbourSweep> MakeNeighbourSweep() {
  return std::make_unique<NeighbourSweepWin>();
}

}  // namespace kvr
