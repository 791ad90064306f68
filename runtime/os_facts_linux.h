#pragma once
// Host OS facts on Linux. There is no Windows version number to report: major and minor are 0,
// so the host line reads as an unknown system and the version code is 0. It must never come out
// as 6.2 by accident, the one version for which the scan pings with 1024-byte packets.
//
// The architecture uses the Windows processor-architecture numbers for the machine the program
// runs as (a 32-bit build on a 64-bit kernel reports the 32-bit architecture, as the Windows call
// reports the emulated one to a 32-bit program).

#include <cstdint>
#include <string_view>

#include "runtime/host_facts.h"

namespace kvr {

inline constexpr uint16_t kArchitectureX86 = 0;
inline constexpr uint16_t kArchitectureArm = 5;
inline constexpr uint16_t kArchitectureIa64 = 6;
inline constexpr uint16_t kArchitectureX64 = 9;
inline constexpr uint16_t kArchitectureArm64 = 12;
inline constexpr uint16_t kArchitectureUnknown = 0xFFFF;

class OsFactsSourceLinux : public OsFactsSource {
 public:
  OsFacts Read() override;
};

// The architecture code for uname's machine text, given whether this program is a 64-bit build.
uint16_t ArchitectureForMachine(std::string_view machine, bool program_is_64bit);

}  // namespace kvr
