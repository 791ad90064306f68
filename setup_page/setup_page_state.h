#pragma once
// State of the setup page. It lives as long as the program; each showing of the page is a new
// session over it.

#include <cstdint>
#include <string>

#include "protocol/link_reply.h"

namespace kvr {

// What the device answered to the last request that awaits a status reply.
enum class ReplyOutcome : uint8_t {
  kNone,          // no reply (not sent, connection failed, or no answer in time)
  kAcknowledged,  // STATUS_ACK
  kRefused,       // another status
};

// What the device answered to the last verify request.
enum class VerifyOutcome : uint8_t {
  kNoReply,   // nothing came back that the decoder could act on
  kRefused,   // a reply whose status refused the verification
  kOffTopic,  // acknowledged, but echoing another command: no answer to the verification
  kInvalid,   // a reply that does not open with the frame magic
  kMatch,     // accepted, with the image's checksum
  kMismatch,  // accepted, with another checksum
};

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
  // The device's answer to the last verify request.
  VerifyOutcome LastVerify = VerifyOutcome::kNoReply;
  // The device's answer to the last locate, reboot, reset or delete request.
  ReplyOutcome LastOutcome = ReplyOutcome::kNone;
  // The device acknowledged a reboot or a reset: it is away until it has started again, and the
  // session links again once it is back.
  bool RestartAcknowledged = false;
  // The page was closed: nothing it started may send again (re-links, re-sends).
  bool PageClosed = false;
  // Link replies that were whole, accepted and from TargetIp.
  uint64_t LinkedReplies = 0;
  // Settings carried by the last accepted, matching link reply (raw 8-bit texts).
  DeviceInfo DeviceSettings;
  // The PC's address as copied at activation, for display.
  std::string LocalIp;
};

}  // namespace kvr
