#include <windows.h>

#include "runtime/process_memory.h"

namespace kvr {

// The process heap gives large blocks back to the system as they are freed.
void ReturnLargeBuffersAtOnce() {}

void ReturnFreeMemory() {
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace kvr
