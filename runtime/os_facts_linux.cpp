/*
 * Fills OsFacts from uname's machine text and the pointer size of this build.
 */
#include "runtime/os_facts_linux.h"
#include "runtime/platform.h"

#include <sys/utsname.h>

namespace kvr {

uint16_t ArchitectureForMachine(std::string_view machine, bool program_is_64bit) {
  // The kernel names itself, not the program: a 32-bit build on an x86_64 kernel also reads
  // "x86_64", so the build decides between 9 and 0.
  if (machine == "x86_64" || machine == "amd64") {
    return program_is_64bit ? kArchitectureX64 : kArchitectureX86;
  }
  if (machine == "aarch64" || machine == "arm64") {
    return program_is_64bit ? kArchitectureArm64 : kArchitectureArm;
  }
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return kArchitectureX86;
  }
  if (machine == "ia64") return kArchitectureIa64;
  // Takes texts such as "armv7l". It has to stay below the "arm64" test, which shares the prefix.
  if (machine.substr(0, 3) == "arm") return kArchitectureArm;
  return kArchitectureUnknown;
}

OsFacts OsFactsSourceLinux::Read() {
  OsFacts facts;  // major and minor stay 0
  utsname u{};
  if (uname(&u) == 0)
    facts.architecture = ArchitectureForMachine(u.machine, sizeof(void*) == 8);
  else
    facts.architecture = kArchitectureUnknown;
  return facts;
}

std::unique_ptr<OsFactsSource> MakeOsFactsSource() {
  return std::make_unique<OsFactsSourceLinux>();
}

}  // namespace kvr
