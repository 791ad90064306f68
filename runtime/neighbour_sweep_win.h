#pragma once
// Windows: the neighbour sweep asks the system's neighbour table through the table resolution of
// the ARP resolver, one batch of addresses at a time, so the table never holds more pending
// entries than a batch. No raw link-layer access is to be had without a capture driver.
//
// Every address is accounted for: found, silent, or reported as not checked when no pass could
// ask it for certain (its trigger could not be sent, the table never had room for it, the table
// could not be read).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/arp_resolver_win.h"
#include "runtime/neighbour_sweep.h"

namespace kvr {

class NeighbourSweepWin : public NeighbourSweep {
 public:
  // Well below the smallest per-interface neighbour cache a Windows PC is likely to have.
  static constexpr size_t kBatch = 128;

  // Resolves one batch from `source` within `timeout_ms`; the default asks the system.
  using ResolveBatch = std::function<TableResolution(const std::vector<uint32_t>& batch,
                                                     uint32_t source, int timeout_ms)>;
  explicit NeighbourSweepWin(ResolveBatch resolve = {}) : resolve_(std::move(resolve)) {}

  std::string Method() const override;
  bool Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms, int passes,
             std::string* error) override;
  // Each call resolves one batch; it takes up to the sweep's time-out whatever `wait_ms` says.
  bool Next(int wait_ms, std::vector<SweepAnswer>* answers) override;
  std::vector<size_t> Unchecked() const override { return unchecked_; }
  std::string UncheckedReason() const override { return unchecked_reason_; }

 private:
  ResolveBatch resolve_;
  std::unique_ptr<ArpResolverWin> resolver_;
  std::vector<uint32_t> hosts_;
  uint32_t source_ = 0;
  int timeout_ms_ = 1;
  int passes_ = 1;
  size_t next_ = 0;
  bool started_ = false;
  std::vector<size_t> unchecked_;
  std::string unchecked_reason_;
};

}  // namespace kvr
