#pragma once
// What counts as an accepted reply, for every runner of a device operation: how long the whole
// reply to each command is, and the checks of a status, verify and link reply in the one order
// in which they are made. What a runner does about a reply that fails a check (re-send, show,
// give up) is its own affair.

#include <cstddef>
#include <cstdint>

#include "protocol/frame.h"

namespace kvr {

// Magic, the command echoed, the status byte.
inline constexpr size_t kStatusReplyLength = 6;
// A status reply followed by the device's sum of the image, big-endian in bytes 6-9.
inline constexpr size_t kVerifyReplyLength = 10;
// The replies of which nothing but the magic is read (Wi-Fi mode, web key).
inline constexpr size_t kMagicReplyLength = 4;
// The link record (the device information record).
inline constexpr size_t kLinkReplyLength = 196;

// The length of the whole reply to `command`: the link record, the verify reply, a status reply,
// or the magic alone for the commands whose reply is only looked at for it.
size_t ReplyLength(uint8_t command);
// Whether `received` (the bytes of a reply to `command` so far) is all there is to wait for: the
// whole reply, or a refusal, which carries nothing after its status byte.
bool IsWholeReply(uint8_t command, ByteView received);

// The outcome of the checks, each one made only when those before it passed.
enum class ReplyCheck {
  kAccepted,
  kNoMagic,       // it does not open with FrameMagic
  kRefused,       // its status is not STATUS_ACK
  kOtherCommand,  // acknowledged, but it echoes another command (verify)
  kOtherDevice,   // a link record that names another address (a reply too short names 0.0.0.0)
  kCut,           // a link record from the device, shorter than the whole record
  kMismatch,      // a verify reply whose sum is not the image's
};

// Whether the reply opens with the magic and acknowledges (STATUS_ACK in byte 5).
bool IsAcknowledged(ByteView reply);
// A status reply (locate, reboot, delete, reset to defaults): magic, status.
ReplyCheck CheckStatusReply(ByteView reply);
// A reply of which only the magic is read (Wi-Fi mode, web key).
ReplyCheck CheckMagicReply(ByteView reply);
// The verify reply: magic, status, CMD_VERIFY_IMAGE echoed, then the device's 32-bit sum (bytes
// 6-9) against `image_sum`, the sum of the image sent (below 2^32 for any image within the limit).
ReplyCheck CheckVerifyReply(ByteView reply, uint64_t image_sum);
// A link reply from the device at `address` (host order, a.b.c.d = a<<24 | ...): magic, status,
// the address the record names (bytes 7-10, least significant octet first), the whole record.
ReplyCheck CheckLinkReply(ByteView reply, uint32_t address);

}  // namespace kvr
