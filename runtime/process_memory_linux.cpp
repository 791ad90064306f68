#include <malloc.h>

#include "runtime/process_memory.h"

namespace kvr {

namespace {

// glibc's own starting threshold; fixing it stops the threshold from rising with every large
// buffer freed.
constexpr int kMmapThresholdBytes = 128 * 1024;

}  // namespace

void ReturnLargeBuffersAtOnce() {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
}

void ReturnFreeMemory() {
  malloc_trim(0);
}

}  // namespace kvr
