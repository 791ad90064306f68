#include <windows.h>

#include "runtime/os_facts_win.h"

#include <memory>

#include "runtime/platform.h"

namespace kvr {

OsFacts OsFactsSourceWin::Read() {
  OsFacts facts;
  // A failed call leaves the zeroed record: version 0.0.
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  static_assert(sizeof(OSVERSIONINFOA) == 148);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  if (GetVersionExA(&version)) {
    facts.major = version.dwMajorVersion;
    facts.minor = version.dwMinorVersion;
  }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  facts.architecture = info.wProcessorArchitecture;
  return facts;
}

std::unique_ptr<OsFactsSource> MakeOsFactsSource() {
  return std::make_unique<OsFactsSourceWin>();
}

}  // namespace kvr
