#pragma once
// Windows: the neighbour sweep asks the system's neighbour table through the table resolution of
// the ARP resolver, as many addresses at a time as the table has room for (kTableRoom), the next
// ones as entries go; the passes share each address's window. No raw link-layer access is to be
// had without a capture driver.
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
  // Resolves the addresses from `source`, each within `timeout_ms` shared by `passes`; the
  // default asks the system.
  using ResolveBatch = std::function<TableResolution(const std::vector<uint32_t>& hosts,
                                                     uint32_t source, int timeout_ms, int passes)>;
  explicit NeighbourSweepWin(ResolveBatch resolve = {}) : resolve_(std::move(resolve)) {}

  std::string Method() const override;
  bool Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms, int passes,
             std::string* error) override;
  // The first call resolves the whole range, whatever `wait_ms` says: about one window for a
  // range the table holds at once.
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
  bool started_ = false;
  std::vector<size_t> unchecked_;
  std::string unchecked_reason_;
};

}  // namespace kvr
