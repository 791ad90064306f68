#pragma once
// The outside world's parts of the desktop program, shared by its Qt and Win32 front ends.

#include <memory>

#include "desktop/desktop_ports.h"
#include "runtime/dialogs.h"
#include "runtime/event_loop.h"
#include "runtime/host_facts.h"
#include "runtime/network_probe.h"
#include "runtime/shared_device_lock.h"
#include "runtime/tcp_client.h"

namespace kvr {

// What the program needs of the outside world. Tests and tools put their own parts in.
struct Platform {
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<TcpClient> scanner_tcp;  // the scanner window's client
  std::unique_ptr<TcpClient> setup_tcp;    // the setup page's client
  std::unique_ptr<IcmpEcho> icmp;
  std::unique_ptr<ArpResolver> arp;
  std::unique_ptr<AdapterSource> adapters;
  std::unique_ptr<OsFactsSource> os;
  // Optional: the devices' locks shared with the PC's other programs of ours (kvrctl, the
  // dashboard). Without them the program keeps off a device only while it talks to it itself.
  std::unique_ptr<SharedDeviceLocks> device_locks;
  // Optional: the default browser, and message boxes over each window, when not given.
  std::unique_ptr<UrlOpener> url;
  std::unique_ptr<Dialogs> scanner_dialogs;
  std::unique_ptr<Dialogs> setup_dialogs;
  // Whether the chosen adapter and the range are read from and kept in the user's settings
  // store. The program sets it; tools and tests that want the layout's defaults leave it off.
  bool remembers_choices = false;
  // Where they are kept: the front end's own store (Qt's settings, the registry) when not given.
  std::unique_ptr<SettingsStore> settings;
};

// The production parts: the toolkit's event loop and sockets, the platform's ICMP, neighbour
// resolution, adapters and OS facts. Needs the toolkit's application
// object (Qt) or the UI thread (Win32).
Platform ProductionPlatform();

}  // namespace kvr
