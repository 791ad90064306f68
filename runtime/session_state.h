#pragma once
// State shared by the two windows. Owned by the application object and handed by reference to the
// parts that read or write it.

#include <cstdint>
#include <string>

namespace kvr {

struct SessionState {
  // The chosen adapter's address; "0.0.0.0" means none.
  std::string LocalIp = "0.0.0.0";
  // First three octets of LocalIp with the trailing dot.
  std::string SubnetPrefix = "192.168.100.100";
  std::string BroadcastIp = "192.168.100.255";
  bool LocalIpValid = false;
  // Major x 10 + minor of the host system, modulo 256.
  uint8_t OsVersionCode = 0;
  // The address handed to the setup page by the device list.
  std::string SelectedDeviceIp;
  // The setup page's device; set at each activation of the page.
  std::string TargetIp;
};

}  // namespace kvr
