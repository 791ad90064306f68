#pragma once
// The devices' shared locks on POSIX: one file per device address in a directory private to the
// user, held with flock(2). A file stays behind when its lock ends (removing it would let two
// programs lock two different files of one name); a file left by a program that ended holds no
// lock.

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
