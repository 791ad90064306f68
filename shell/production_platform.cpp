/*
 * Builds the set of services the program runs on.
 */
#include "desktop/app_platform.h"
#include "runtime/platform.h"
#include "runtime/toolkit.h"

namespace kvr {

Platform ProductionPlatform() {
  Platform p;
  // The loop comes first because the TCP, ICMP and ARP factories below take it.
  p.loop = MakeEventLoop();
  p.scanner_tcp = MakeTcpClient(*p.loop);
  p.setup_tcp = MakeTcpClient(*p.loop);
  p.icmp = MakeIcmpEcho(p.loop.get());
  p.arp = MakeArpResolver(p.loop.get());
  p.adapters = MakeAdapterSource();
  p.os = MakeOsFactsSource();
  p.device_locks = MakeSharedDeviceLocks();
  return p;
}

}  // namespace kvr
