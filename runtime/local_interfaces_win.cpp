#include "runtime/local_interfaces_win.h"

#include <cstdint>
#include <vector>

namespace kvr {

namespace {

constexpr ULONG kFirstBufferSize = 15000;
constexpr int kAttempts = 3;
constexpr ULONG kFlags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                         GAA_FLAG_SKIP_DNS_SERVER;

}  // namespace

ULONG ForEachLocalAdapter(const std::function<void(const IP_ADAPTER_ADDRESSES&)>& visit) {
  ULONG size = kFirstBufferSize;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  std::vector<unsigned char> buffer;
  // The list may grow between the size query and the read: a few attempts.
  for (int attempt = 0; attempt < kAttempts && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // 8-byte aligned storage for the records.
    buffer.assign(size + 8, 0);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(
        buffer.data() + (8 - reinterpret_cast<uintptr_t>(buffer.data()) % 8) % 8);
    result = GetAdaptersAddresses(AF_INET, kFlags, nullptr, first, &size);
    if (result == NO_ERROR) {
      for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) visit(*a);
    }
  }
  return result == ERROR_NO_DATA ? NO_ERROR : result;
}

}  // namespace kvr
