#pragma once
// The back ends of the ports kvrctl runs on, for the platform it is built for.

#ifdef _WIN32
#include "runtime/adapter_source_win.h"
#include "runtime/arp_resolver_win.h"
#include "runtime/async_exchange_win.h"
#include "runtime/icmp_echo_win.h"
#else
#include "runtime/adapter_source_linux.h"
#include "runtime/arp_resolver_linux.h"
#include "runtime/async_exchange_linux.h"
#include "runtime/icmp_echo_linux.h"
#endif

namespace kvrctl {

#ifdef _WIN32
using PlatformExchanger = kvr::WinAsyncExchanger;
using PlatformPauseClock = kvr::WinPauseClock;
using PlatformIcmpEcho = kvr::IcmpEchoWin;
using PlatformArpResolver = kvr::ArpResolverWin;
using PlatformAdapterSource = kvr::AdapterSourceWin;
#else
using PlatformExchanger = kvr::LinuxAsyncExchanger;
using PlatformPauseClock = kvr::LinuxPauseClock;
using PlatformIcmpEcho = kvr::IcmpEchoLinux;
using PlatformArpResolver = kvr::ArpResolverLinux;
using PlatformAdapterSource = kvr::AdapterSourceLinux;
#endif

}  // namespace kvrctl
