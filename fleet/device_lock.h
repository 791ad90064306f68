#pragma once
// One operation per device at a time. A device takes the next connection after a file header as
// that file's data, so nothing else may connect to it between the two: a job holds its device's
// lock from its first request to its last, and a probe holds it for its one connection. The locks
// are shared by every thread of the process that talks to devices; with the PC's shared locks
// (runtime/shared_device_lock.h) a device's lock is held only while its shared lock is too, so
// the PC's other programs of ours keep off the device as well.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/async_exchange.h"
#include "runtime/shared_device_lock.h"

namespace kvr::fleet {

class DeviceLocks {
 public:
  // Without `shared`, the locks hold within this process only.
  explicit DeviceLocks(SharedDeviceLocks* shared = nullptr) : shared_(shared) {}
  // False when a thread of this process or another program holds the device (or its shared lock
  // cannot be made): the device counts as busy. The thread that takes a lock releases it.
  bool TryLock(uint32_t address);
  void Unlock(uint32_t address);
  bool IsLocked(uint32_t address) const;
  // Counts releases; with WaitForRelease, a release between a failed TryLock and the wait is not
  // missed.
  uint64_t Generation() const;
  // Waits until a lock is released after `generation`, at most `timeout_ms`.
  void WaitForRelease(uint64_t generation, int timeout_ms);

 private:
  SharedDeviceLocks* shared_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  // The devices held, each with its shared lock (null without shared locks).
  std::map<uint32_t, std::unique_ptr<SharedDeviceLock>> held_;
  uint64_t generation_ = 0;
};

// Requests that wait for their device's lock and hold it for their connection: scans and online
// checks go through this, so that they never connect into another operation's file transfer.
// Requests to free devices go out at once; the others follow as their devices come free, or fail
// as busy after `max_wait_ms`. A device another program holds is looked at again every 100 ms. At
// most `concurrency` devices are held at a time.
class LockedExchanger : public AsyncExchanger {
 public:
  LockedExchanger(AsyncExchanger& inner, DeviceLocks& locks, int max_wait_ms)
      : inner_(inner), locks_(locks), max_wait_ms_(max_wait_ms) {}

  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests,
                                           int concurrency, const ExchangeTimeouts& timeouts,
                                           const ExchangeObserver& observer = {}) override;

 private:
  AsyncExchanger& inner_;
  DeviceLocks& locks_;
  int max_wait_ms_;
};

}  // namespace kvr::fleet
