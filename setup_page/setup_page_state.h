#pragma once
// State of the setup page. It lives as long as the program; each showing of the page is a new
// session over it.

#include <cstdint>
#include <string>

#include "protocol/link_reply.h"

namespace kvr {

struct SetupPageState {
  // Code of the command whose reply is awaited; 0 = none.
  uint8_t PendingCommand = 0;
  // True while the page's TCP client is connecting or connected; requests made meanwhile are
  // dropped whole.
  bool ConnectionOpen = false;
  // Commands that need the device may be sent.
  bool DeviceReachable = false;
  bool PageActivated = false;
  bool SettingsShown = false;
  // The last accepted link reply named a known model (decides the firmware path).
  bool KnownModel = false;
  // A file or firmware transfer holds the page; other user actions are refused meanwhile.
  bool TransferInProgress = false;
  // Sum of the bytes of the firmware image sent last.
  uint64_t ImageChecksum = 0;
  // The device answered the last verify request with another checksum than the image's.
  bool ImageVerifyFailed = false;
  // Settings carried by the last accepted, matching link reply (raw 8-bit texts).
  DeviceInfo DeviceSettings;
  // The PC's address as copied at activation, for display.
  std::string LocalIp;
};

}  // namespace kvr
