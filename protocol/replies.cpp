#include "protocol/replies.h"

#include <array>

#include "protocol/link_reply.h"

namespace kvr {

static_assert(kLinkReplyLength == link_field::kRecordLength);

size_t ReplyLength(uint8_t command) {
  switch (command) {
    case CMD_LINK:
      return kLinkReplyLength;
    case CMD_VERIFY_IMAGE:
      return kVerifyReplyLength;
    case CMD_LOCATE:
    case CMD_REBOOT:
    case CMD_DELETE_FILE:
    case CMD_RESET_DEFAULT:
      return kStatusReplyLength;
    default:
      return kMagicReplyLength;
  }
}

bool IsWholeReply(uint8_t command, ByteView received) {
  if (received.size() >= kStatusReplyLength && received[5] != STATUS_ACK) return true;
  return received.size() >= ReplyLength(command);
}

bool IsAcknowledged(ByteView reply) {
  return HasFrameMagic(reply) && ReplyByte(reply, 5) == STATUS_ACK;
}

ReplyCheck CheckStatusReply(ByteView reply) {
  if (!HasFrameMagic(reply)) return ReplyCheck::kNoMagic;
  if (ReplyByte(reply, 5) != STATUS_ACK) return ReplyCheck::kRefused;
  return ReplyCheck::kAccepted;
}

ReplyCheck CheckMagicReply(ByteView reply) {
  return HasFrameMagic(reply) ? ReplyCheck::kAccepted : ReplyCheck::kNoMagic;
}

ReplyCheck CheckVerifyReply(ByteView reply, uint64_t image_sum) {
  const ReplyCheck status = CheckStatusReply(reply);
  if (status != ReplyCheck::kAccepted) return status;
  const VerifyReply verify = ParseVerifyReply(reply);
  if (verify.header.command != CMD_VERIFY_IMAGE) return ReplyCheck::kOtherCommand;
  return uint64_t{verify.checksum} == image_sum ? ReplyCheck::kAccepted : ReplyCheck::kMismatch;
}

ReplyCheck CheckLinkReply(ByteView reply, uint32_t address) {
  const ReplyCheck status = CheckStatusReply(reply);
  if (status != ReplyCheck::kAccepted) return status;
  const std::array<uint8_t, 4> named = ParseLinkReply(reply).address;
  const uint32_t named_address = uint32_t{named[0]} << 24 | uint32_t{named[1]} << 16 |
                                 uint32_t{named[2]} << 8 | uint32_t{named[3]};
  if (named_address != address) return ReplyCheck::kOtherDevice;
  if (reply.size() < kLinkReplyLength) return ReplyCheck::kCut;
  return ReplyCheck::kAccepted;
}

}  // namespace kvr
