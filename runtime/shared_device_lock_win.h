#pragma once
// The devices' shared locks on Windows: one named mutex of the logon session per device address.
// A mutex whose holder ended without releasing it is taken over (the system marks it abandoned).

#include <cstdint>
#include <string>

#include "runtime/shared_device_lock.h"

namespace kvr {

// The mutex name of a device: "Local\kvr-ip-scanner-device-192.168.1.10".
std::wstring SharedLockName(uint32_t address);

}  // namespace kvr
