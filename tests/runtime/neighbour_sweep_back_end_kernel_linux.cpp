// The kernel's table path runs the sweep's contract against the model of the kernel's table.

#include <cerrno>
#include <memory>
#include <utility>

#include "runtime/neighbour_sweep_kernel_linux.h"
#include "tests/runtime/fake_kernel_table_linux.h"
#include "tests/runtime/neighbour_sweep_contract.h"

namespace kvr {

std::unique_ptr<NeighbourSweep> MakeSweepOverFakeTable(const SweepLink& link) {
  auto kernel = std::make_shared<fake_kernel::FakeKernel>();
  kernel->devices = link.devices;
  for (uint32_t address : link.unaskable) kernel->send_errors[address] = EPERM;
  kernel->unreadable = link.unreadable;
  KernelSweepPorts ports = kernel->Ports();
  // The model lives as long as the sweep's ports.
  auto keep = [kernel](auto f) {
    return [kernel, f](auto&&... args) { return f(std::forward<decltype(args)>(args)...); };
  };
  ports.read_table = keep(ports.read_table);
  ports.send = keep(ports.send);
  ports.interfaces = keep(ports.interfaces);
  ports.limits = keep(ports.limits);
  ports.now = keep(ports.now);
  ports.changes = keep(ports.changes);
  return std::make_unique<NeighbourSweepKernelLinux>(std::move(ports));
}

}  // namespace kvr
