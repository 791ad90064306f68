#include "runtime/adapter_source_linux.h"
#include "runtime/arp_resolver_linux.h"
#include "runtime/event_loop_qt.h"
#include "runtime/icmp_echo_linux.h"
#include "runtime/os_facts_linux.h"
#include "runtime/tcp_client_qt.h"
#include "shell/application.h"

namespace kvr {

Platform ProductionPlatform() {
  Platform p;
  p.loop = std::make_unique<QtEventLoop>();
  p.scanner_tcp = std::make_unique<QtTcpClient>(*p.loop);
  p.setup_tcp = std::make_unique<QtTcpClient>(*p.loop);
  p.icmp = std::make_unique<IcmpEchoLinux>(p.loop.get());
  p.arp = std::make_unique<ArpResolverLinux>(p.loop.get());
  p.adapters = std::make_unique<AdapterSourceLinux>();
  p.os = std::make_unique<OsFactsLinux>();
  return p;
}

}  // namespace kvr
