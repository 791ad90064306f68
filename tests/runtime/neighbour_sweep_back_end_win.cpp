// The Windows sweep runs the sweep's contract through the table resolution, against the model of
// the system's table.

#include <memory>

#include "runtime/arp_resolver_win.h"
#include "runtime/neighbour_sweep_win.h"
#include "tests/runtime/fake_table_win.h"
#include "tests/runtime/neighbour_sweep_contract.h"

namespace kvr {

std::unique_ptr<NeighbourSweep> MakeSweepOverFakeTable(const SweepLink& link) {
  auto model = std::make_shared<fake_table::TableModel>();
  for (const auto& [address, mac] : link.devices) {
    model->present.insert(address);
    model->macs[address] = mac;
  }
  model->refuse_send = link.unaskable;
  model->unreadable = link.unreadable;
  return std::make_unique<NeighbourSweepWin>(
      [model](const std::vector<uint32_t>& hosts, uint32_t, int timeout_ms, int passes) {
        TableResolution r;
        ResolveThroughTable(hosts, {}, timeout_ms, passes, model->Ports(), &r);
        return r;
      });
}

}  // namespace kvr
