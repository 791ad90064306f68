#pragma once
// A device's lock shared by every program of ours on this PC (kvrctl, `kvrctl serve`, the desktop
// program). A device takes the next connection after a file header as that file's data, so while
// one program is between a header and its data no other may connect to the device; the threads of
// one process agree through fleet::DeviceLocks, the processes through this lock.
//
// A lock is never waited for here: it is taken at once or refused, and the caller behaves as for
// a device busy with its own operation. A lock ends with its object, or with the program however
// that ends, and is never inherited by a program started meanwhile. Within one process a second
// hold of a device's lock is refused as well (it never nests), on every platform alike. On
// Windows a lock is released by the thread that took it.

#include <cstdint>
#include <memory>
#include <string>

namespace kvr {

class SharedDeviceLock {
 public:
  virtual ~SharedDeviceLock() = default;
};

class SharedDeviceLocks {
 public:
  virtual ~SharedDeviceLocks() = default;
  // The lock of the device at `address` (host order), or null when another program (or another
  // hold in this one) has it. A lock that cannot be made at all is refused too, with the reason
  // in `error` (left alone when the device is only busy).
  virtual std::unique_ptr<SharedDeviceLock> TryLock(uint32_t address, std::string* error) = 0;
};

}  // namespace kvr
