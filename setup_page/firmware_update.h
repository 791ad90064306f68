#pragma once
// Uploading a firmware image: choose the file, check its size, send the header and the image, ask
// the device to verify the image's checksum (the verify reply's decoding ends the update).

#include "protocol/operations.h"
#include "setup_page/setup_context.h"

namespace kvr {

enum class FirmwareResult {
  kCancelled,       // the file dialog was cancelled
  kUnreadable,      // the file could not be opened or read; a box said so
  kTooLarge,        // above the image limit; the status bar said so
  kEmpty,           // the file holds no byte; a box said so and nothing was sent
  kVerified,        // the image went out and the device's checksum matched it
  kNoVerifyReply,   // the image went out but the verify request got no reply
  kVerifyRefused,   // the image went out but the device refused the verify request
  kVerifyOffTopic,  // the image went out but the reply answered another command
  kVerifyInvalid,   // the image went out but the reply did not open with the frame magic
  kVerifyFailed,    // the image went out but the device's checksum differs; a box said so
};

// Throws TransferError when the data connection fails.
FirmwareResult SendFirmwareImage(SetupContext& ctx);

}  // namespace kvr
