#pragma once
// The platform's back ends of the ports that need no window toolkit, one factory per port. Each
// factory is defined beside its back end, in the file for the platform (`*_linux.cpp`, `*_win.cpp`)
// that CMake picks; callers get the port and never name a back-end class.

#include <memory>
#include <string_view>

#include "runtime/async_exchange.h"
#include "runtime/event_loop.h"
#include "runtime/host_facts.h"
#include "runtime/launch_page.h"
#include "runtime/neighbour_sweep.h"
#include "runtime/network_probe.h"
#include "runtime/shared_device_lock.h"

namespace kvr {

// `loop` (may be null) keeps running while a ping or a neighbour wait lasts.
std::unique_ptr<IcmpEcho> MakeIcmpEcho(EventLoop* loop = nullptr);
std::unique_ptr<ArpResolver> MakeArpResolver(EventLoop* loop = nullptr);

std::unique_ptr<AdapterSource> MakeAdapterSource();
std::unique_ptr<OsFactsSource> MakeOsFactsSource();

// Many device connections at once on the calling thread, and the clock of the pauses between the
// steps of an operation.
std::unique_ptr<AsyncExchanger> MakeAsyncExchanger();
std::unique_ptr<PauseClock> MakePauseClock();

// Finds which addresses of a range answer ARP: raw ARP where the process may open a raw link-layer
// socket; on Linux otherwise raw ARP through the installed kvr-arp-sweep helper where there is one;
// the operating system's neighbour table otherwise.
std::unique_ptr<NeighbourSweep> MakeNeighbourSweep();

// The devices' locks shared with the PC's other programs of ours: files in the user's runtime
// directory (`$XDG_RUNTIME_DIR/kvr-ip-scanner`, else a private `kvr-ip-scanner/locks` in the
// cache directory) on POSIX, named mutexes of the session on Windows. Throws std::runtime_error
// when there is no place for them (the directory cannot be made private to the user).
std::unique_ptr<SharedDeviceLocks> MakeSharedDeviceLocks();

// A launch page that moves the browser on to `url` (runtime/launch_page.h): a 0600 file in a fresh
// 0700 directory of `$XDG_RUNTIME_DIR` (else /tmp) on POSIX, a file in a fresh folder of the local
// application data that only the user may open on Windows. Removed with the object. Null when it
// cannot be written.
std::unique_ptr<LaunchPage> MakeLaunchPage(std::string_view url);

}  // namespace kvr
