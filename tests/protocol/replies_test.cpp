// What counts as an accepted reply: the length of each command's whole reply and the checks of
// status, verify and link replies, on exact bytes.

#include "protocol/replies.h"

#include <gtest/gtest.h>

#include <string>

namespace kvr {
namespace {

Bytes Reply(std::initializer_list<uint8_t> bytes) {
  return Bytes(bytes);
}

// A whole link record of the device at 192.168.1.16 (bytes 7-10 least significant octet first).
Bytes LinkRecord(size_t length = 196) {
  Bytes r(196, 0);
  const uint8_t head[] = {0x5A, 0x35, 0x77, 0xA5, 0x21, 0x06, 0xB0, 0x10, 0x01, 0xA8, 0xC0};
  std::copy(std::begin(head), std::end(head), r.begin());
  r.resize(length);
  return r;
}

constexpr uint32_t kDevice = 0xC0A80110;  // 192.168.1.16

TEST(RepliesTest, WholeReplyLengthOfEachCommand) {
  const struct {
    uint8_t command;
    size_t length;
  } cases[] = {
      {CMD_LINK, 196},        {CMD_VERIFY_IMAGE, 10}, {CMD_LOCATE, 6},
      {CMD_REBOOT, 6},        {CMD_DELETE_FILE, 6},   {CMD_RESET_DEFAULT, 6},
      {CMD_SET_WIFI_MODE, 4}, {CMD_SET_WEB_KEY, 4},   {0, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyLength(c.command), c.length) << int{c.command};
}

TEST(RepliesTest, AReplyIsWholeAtItsLengthOrAtARefusal) {
  const Bytes ack = Reply({0x5A, 0x35, 0x77, 0xA5, 0x21, 0x06});
  const Bytes refusal = Reply({0x5A, 0x35, 0x77, 0xA5, 0x21, 0x15});
  EXPECT_FALSE(IsWholeReply(CMD_LINK, ack));
  EXPECT_TRUE(IsWholeReply(CMD_LINK, refusal));
  EXPECT_FALSE(IsWholeReply(CMD_LINK, LinkRecord(195)));
  EXPECT_TRUE(IsWholeReply(CMD_LINK, LinkRecord()));
  EXPECT_TRUE(IsWholeReply(CMD_REBOOT, Reply({0x5A, 0x35, 0x77, 0xA5, 0x2D, 0x06})));
  EXPECT_FALSE(IsWholeReply(CMD_REBOOT, Reply({0x5A, 0x35, 0x77, 0xA5, 0x2D})));
  EXPECT_TRUE(IsWholeReply(CMD_SET_WEB_KEY, Reply({0x5A, 0x35, 0x77, 0xA5})));
  EXPECT_FALSE(IsWholeReply(CMD_VERIFY_IMAGE, Reply({0x5A, 0x35, 0x77, 0xA5, 0x25, 0x06, 0, 0})));
  EXPECT_TRUE(IsWholeReply(CMD_VERIFY_IMAGE, Reply({0x5A, 0x35, 0x77, 0xA5, 0x25, 0x00})));
}

TEST(RepliesTest, StatusAndMagicReplies) {
  const struct {
    Bytes reply;
    ReplyCheck status;
    ReplyCheck magic;
    bool acknowledged;
  } cases[] = {
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x2D, 0x06}), ReplyCheck::kAccepted, ReplyCheck::kAccepted,
       true},
      // Another command echoed is no reason to refuse a status reply.
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x1D, 0x06}), ReplyCheck::kAccepted, ReplyCheck::kAccepted,
       true},
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x2D, 0x15}), ReplyCheck::kRefused, ReplyCheck::kAccepted,
       false},
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x2D}), ReplyCheck::kRefused, ReplyCheck::kAccepted, false},
      {Reply({0x5A, 0x35, 0x77, 0xA5}), ReplyCheck::kRefused, ReplyCheck::kAccepted, false},
      {Reply({0x5A, 0x35, 0x77, 0xA6, 0x2D, 0x06}), ReplyCheck::kNoMagic, ReplyCheck::kNoMagic,
       false},
      {Reply({0x5A, 0x35, 0x77}), ReplyCheck::kNoMagic, ReplyCheck::kNoMagic, false},
      {Reply({}), ReplyCheck::kNoMagic, ReplyCheck::kNoMagic, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(CheckStatusReply(cases[i].reply), cases[i].status) << i;
    EXPECT_EQ(CheckMagicReply(cases[i].reply), cases[i].magic) << i;
    EXPECT_EQ(IsAcknowledged(cases[i].reply), cases[i].acknowledged) << i;
  }
}

TEST(RepliesTest, VerifyRepliesInTheOrderOfTheirChecks) {
  const uint64_t sum = 0x000101FF;
  const struct {
    Bytes reply;
    ReplyCheck check;
  } cases[] = {
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x25, 0x06, 0x00, 0x01, 0x01, 0xFF}), ReplyCheck::kAccepted},
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x25, 0x06, 0x00, 0x01, 0x01, 0xFE}), ReplyCheck::kMismatch},
      // Cut after the status: the missing bytes read as 0.
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x25, 0x06}), ReplyCheck::kMismatch},
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x21, 0x06, 0x00, 0x01, 0x01, 0xFF}),
       ReplyCheck::kOtherCommand},
      // A refusal is a refusal, whatever it echoes.
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x21, 0x15, 0x00, 0x01, 0x01, 0xFF}), ReplyCheck::kRefused},
      {Reply({0x5A, 0x35, 0x77, 0xA5, 0x25, 0x00, 0x00, 0x01, 0x01, 0xFF}), ReplyCheck::kRefused},
      {Reply({0xA5, 0x77, 0x35, 0x5A, 0x25, 0x06, 0x00, 0x01, 0x01, 0xFF}), ReplyCheck::kNoMagic},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(CheckVerifyReply(cases[i].reply, sum), cases[i].check) << i;
  }
  const Bytes zero = Reply({0x5A, 0x35, 0x77, 0xA5, 0x25, 0x06, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(CheckVerifyReply(zero, 0), ReplyCheck::kAccepted);
  // A sum the device cannot report in 32 bits never matches.
  EXPECT_EQ(CheckVerifyReply(zero, uint64_t{1} << 32), ReplyCheck::kMismatch);
}

TEST(RepliesTest, LinkRepliesInTheOrderOfTheirChecks) {
  Bytes refused = LinkRecord();
  refused[5] = 0x15;
  Bytes other = LinkRecord();
  other[7] = 0x11;  // 192.168.1.17
  Bytes no_magic = LinkRecord();
  no_magic[0] = 0;
  Bytes other_echo = LinkRecord();
  other_echo[4] = 0x1D;
  const struct {
    std::string name;
    Bytes reply;
    ReplyCheck check;
  } cases[] = {
      {"whole", LinkRecord(), ReplyCheck::kAccepted},
      {"longer than the record", LinkRecord(700), ReplyCheck::kAccepted},
      {"another command echoed", other_echo, ReplyCheck::kAccepted},
      {"cut after the address", LinkRecord(11), ReplyCheck::kCut},
      {"cut one byte short", LinkRecord(195), ReplyCheck::kCut},
      // Too short to carry an address: it names 0.0.0.0.
      {"cut after the status", LinkRecord(6), ReplyCheck::kOtherDevice},
      {"cut inside the address", LinkRecord(10), ReplyCheck::kOtherDevice},
      {"another address", other, ReplyCheck::kOtherDevice},
      {"refused", refused, ReplyCheck::kRefused},
      {"without the magic", no_magic, ReplyCheck::kNoMagic},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckLinkReply(c.reply, kDevice), c.check) << c.name;
  EXPECT_EQ(CheckLinkReply(LinkRecord(6), 0), ReplyCheck::kCut);
}

}  // namespace
}  // namespace kvr
