#pragma once
// The devices' shared locks on POSIX: one file per device address in a directory private to the
// user, held with flock(2). Its holder removes the file before it lets go (a scan of a /16 would
// otherwise leave 65,534 files behind); a taker checks, once it has the lock, that the name still
// leads to the file it locked, and opens it again when not. A file left by a program that ended
// holds no lock and is taken over.

#include <string>

#include "runtime/shared_device_lock.h"

namespace kvr {

// The lock directory for the environment as it is: `$XDG_RUNTIME_DIR/kvr-ip-scanner` when that
// variable names an absolute directory, else `kvr-ip-scanner/locks` in `$XDG_CACHE_HOME` (when
// absolute) or `~/.cache`. Made when missing (mode 0700) and checked: a real directory, the user's
// own, no rights for group or others (taken away when it had some). Throws std::runtime_error.
std::string SharedLockDirectory();

// The name of a device's lock file in that directory: "device-192.168.1.10.lock".
std::string SharedLockFileName(uint32_t address);

}  // namespace kvr
