#pragma once
// Which operating system and processor architecture the program runs on, as the scanner window
// logs them at start.

#include <cstdint>
#include <string>

#include "runtime/debug_log.h"
#include "runtime/host_facts.h"
#include "runtime/session_state.h"

namespace kvr {

struct HostOsDescription {
  std::string line;             // "Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)"
  uint8_t os_version_code = 0;  // major x 10 + minor, modulo 256
};

HostOsDescription DescribeHostOs(uint32_t major, uint32_t minor);
bool IsHost64Bit(uint16_t architecture);

// Appends the system line and the bitness line to the log and stores OsVersionCode.
void LogHostSystem(const OsFacts& facts, SessionState& session, DebugLog& log);

}  // namespace kvr
