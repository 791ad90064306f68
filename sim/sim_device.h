#pragma once
// The device side of the protocol without sockets: how long a request is, what the device answers
// and what it does with each request, and how it takes a raw transfer.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/frame.h"
#include "sim/flash_store.h"
#include "sim/sim_options.h"
#include "sim/sim_settings.h"

namespace kvr::sim {

inline constexpr uint8_t kStatusRefused = 0x15;  // any status but STATUS_ACK refuses
inline constexpr uint8_t kStatusFailed = 0;

// How many bytes make the request that `received` starts. Link requests come as 5 or 7 bytes and
// file headers as 40 or 60, so a request of `minimum` bytes is complete once the peer stops
// sending.
struct RequestLength {
  bool bad_magic = false;
  size_t full = 5;
  size_t minimum = 5;
};
RequestLength ExpectedRequestLength(ByteView received);

// A file or image announced by a header; its bytes come on the next connection.
struct UploadHeader {
  uint8_t command = 0;
  std::string path;  // as sent, at most the frame's room
  uint32_t length = 0;
  uint32_t checksum = 0;
  bool IsImage() const;
};

enum class AfterReply { kNothing, kReboot };

struct RequestOutcome {
  Bytes reply;  // empty: the command has no reply
  AfterReply after = AfterReply::kNothing;
  std::string note;  // for the journal
};

class SimDevice {
 public:
  SimDevice(const SimOptions& options, FlashStore& flash);

  // Seeds the flash from the command line and reads the settings.
  void PowerOn();
  // Reads the settings again from flash; an announced upload is forgotten.
  void Reboot();

  RequestOutcome HandleRequest(ByteView frame);

  // The upload the next connection carries, taken once.
  std::optional<UploadHeader> TakePendingUpload();
  bool HasPendingUpload() const { return pending_upload_.has_value(); }
  // Checks and stores the bytes of a raw transfer; answers the journal note.
  std::string FinishUpload(const UploadHeader& header, Bytes data);

  const SimSettings& Settings() const { return settings_; }

 private:
  Bytes StatusReply(uint8_t command, uint8_t status) const;
  RequestOutcome HandleDelete(ByteView frame);

  const SimOptions& options_;
  FlashStore& flash_;
  SimIdentity identity_;
  SimSettings settings_;
  int refusals_left_ = 0;
  std::optional<UploadHeader> pending_upload_;
  uint32_t last_image_sum_ = 0;
};

}  // namespace kvr::sim
