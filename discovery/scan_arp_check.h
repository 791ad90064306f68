#pragma once
// The scanner's flavour of the ARP presence and vendor check: resolves an address and tells
// whether its MAC address belongs to the device family, writing its findings to the scanner's log.

#include <string>

#include "runtime/debug_log.h"
#include "runtime/network_probe.h"

namespace kvr {

// True when `address` (dotted text) resolves to a MAC address of the family. Resolves from any
// interface. Logs the MAC text, then one line for every outcome but "out of range".
bool ScanArpCheck(ArpResolver& arp, DebugLog& log, const std::string& address);

}  // namespace kvr
