#pragma once
// Host OS facts on Windows: the version as GetVersionExA reports it to this program, and the
// processor architecture as GetSystemInfo reports it to this program (for a 32-bit program on a
// 64-bit system, the emulated 32-bit architecture).
//
// The program ships no manifest that declares support for Windows 8.1 or 10, so Windows 8 and
// every later version report 6.2 here, the version the scan's packet size is chosen for.

#include "runtime/host_facts.h"

namespace kvr {

class OsFactsSourceWin : public OsFactsSource {
 public:
  OsFacts Read() override;
};

}  // namespace kvr
