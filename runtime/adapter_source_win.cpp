// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "runtime/adapter_source_win.h"

#include <memory>

#include "runtime/platform.h"

#include <cstring>
#include <vector>

#include "runtime/local_interfaces_win.h"
#include "runtime/text_win.h"

namespace kvr {

namespace {

// Gives the address as digits, without a name lookup, or an empty string for a null or
// unconvertible one. getnameinfo needs Winsock started, so this must run between WSAStartup and
// WSACleanup.
std::string NumericAddress(const SOCKET_ADDRESS& address) {
  char text[512] = {};
  if (address.lpSockaddr == nullptr ||
      getnameinfo(address.lpSockaddr, address.iSockaddrLength, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

RawAdapter ToRaw(const IP_ADAPTER_ADDRESSES& a) {
  RawAdapter raw;
  raw.name = a.AdapterName != nullptr ? a.AdapterName : "";
  // Just the first unicast address counts; if it is missing or not IPv4, address and prefix_length
  // keep their defaults.
  const IP_ADAPTER_UNICAST_ADDRESS* first = a.FirstUnicastAddress;
  if (first != nullptr && first->Address.lpSockaddr != nullptr &&
      first->Address.lpSockaddr->sa_family == AF_INET) {
    raw.address = NumericAddress(first->Address);
    raw.prefix_length = first->OnLinkPrefixLength;
  }
  if (a.Description != nullptr) raw.description = WideToUtf8(a.Description);
  if (a.FriendlyName != nullptr) raw.friendly_name = WideToUtf8(a.FriendlyName);
  // Keeps the copy within the fixed-size PhysicalAddress array.
  const ULONG length = std::min<ULONG>(a.PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
  raw.hardware_address.assign(a.PhysicalAddress, a.PhysicalAddress + length);
  raw.if_type = static_cast<uint8_t>(a.IfType);
  raw.oper_status = static_cast<uint8_t>(a.OperStatus);
  return raw;
}

}  // namespace

std::optional<std::vector<RawAdapter>> AdapterSourceWin::Enumerate(std::string* error) {
  WSADATA wsa{};
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    if (error) *error = "the socket library did not start";
    return std::nullopt;
  }
  std::vector<RawAdapter> adapters;
  const ULONG result =
      ForEachLocalAdapter([&](const IP_ADAPTER_ADDRESSES& a) { adapters.push_back(ToRaw(a)); });
  WSACleanup();
  if (result == NO_ERROR) return adapters;
  if (error) *error = "the adapter list could not be read: " + WinErrorText(result);
  return std::nullopt;
}

std::unique_ptr<AdapterSource> MakeAdapterSource() {
  return std::make_unique<AdapterSourceWin>();
}

}  // namespace kvr
