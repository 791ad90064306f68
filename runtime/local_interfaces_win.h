#pragma once
// The PC's IPv4 adapters on Windows, read once from GetAdaptersAddresses for every back end that
// needs them (adapters, neighbour resolution, the neighbour sweep), in the order the system
// reports them, with their unicast addresses and prefixes.

// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <functional>

namespace kvr {

// Calls `visit` for each adapter record. Answers NO_ERROR (also when there is no adapter) or the
// system's error code; the records live only during the call.
ULONG ForEachLocalAdapter(const std::function<void(const IP_ADAPTER_ADDRESSES&)>& visit);

}  // namespace kvr
