#pragma once
// The devices' shared locks for logic tests: devices another program holds are listed in
// `others`; every lock taken here is counted and kept in `held` until its object ends.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "runtime/shared_device_lock.h"

namespace kvr::testing {

class FakeSharedLocks : public SharedDeviceLocks {
 public:
  std::unique_ptr<SharedDeviceLock> TryLock(uint32_t address, std::string*) override {
    if (others.count(address) != 0 || held.count(address) != 0) {
      ++refusals;
      return nullptr;
    }
    held.insert(address);
    ++takes;
    return std::make_unique<Lock>(*this, address);
  }

  std::set<uint32_t> others;  // held by another program
  std::set<uint32_t> held;    // held by the code under test
  int takes = 0;
  int refusals = 0;

 private:
  class Lock : public SharedDeviceLock {
   public:
    Lock(FakeSharedLocks& owner, uint32_t address) : owner_(owner), address_(address) {}
    ~Lock() override { owner_.held.erase(address_); }

   private:
    FakeSharedLocks& owner_;
    uint32_t address_;
  };
};

}  // namespace kvr::testing
