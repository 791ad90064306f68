/*
 * Feeds ParseLinkReply a hand-built 196-byte reply and changed copies of it, to pin field offsets,
 * text limits and the reading of short replies.
 */
#include "protocol/link_reply.h"

#include <gtest/gtest.h>

namespace kvr {
namespace {

Bytes LinkReply() {
  Bytes r(196, 0);
  std::copy(FrameMagic.begin(), FrameMagic.end(), r.begin());
  r[4] = CMD_LINK;
  r[5] = STATUS_ACK;
  // Byte 6 is the device type code. The address follows lowest byte first: 10 01 A8 C0 reads as
  // 192.168.1.16.
  r[6] = 0xB0;
  r[7] = 0x10;
  r[8] = 0x01;
  r[9] = 0xA8;
  r[10] = 0xC0;
  const uint8_t mac[] = {0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10};
  std::copy(std::begin(mac), std::end(mac), r.begin() + 11);
  r[24] = 1;
  r[25] = 7;
  // A signed 16-bit value, high byte first: 0xFFC4 is 65476, and 65476 - 65536 = -60 dBm.
  r[194] = 0xFF;
  r[195] = 0xC4;
  return r;
}

TEST(LinkReplyTest, ReadsIdentityFields) {
  const DeviceInfo d = ParseLinkReply(LinkReply());
  EXPECT_TRUE(d.header.accepted());
  EXPECT_EQ(d.AddressText(), "192.168.1.16");
  EXPECT_EQ(d.MacText(), "02:5E:91:C3:6A:10");
  EXPECT_EQ(d.FirmwareText(), "V01.07");
  EXPECT_EQ(d.RssiDbm(), -60);
}

TEST(LinkReplyTest, TextsStopAtWidthAndFirstZero) {
  Bytes r = LinkReply();
  for (size_t i = 40; i < 71; ++i) r[i] = 'L';
  r[71] = 'X';  // outside the field
  for (size_t i = 113; i < 127; ++i) r[i] = 'k';
  r[127] = 'Y';
  // Byte 82 is still zero, so the text from byte 80 ends as "ab".
  r[80] = 'a';
  r[81] = 'b';
  const DeviceInfo d = ParseLinkReply(r);
  EXPECT_EQ(d.location, std::string(31, 'L'));
  EXPECT_EQ(d.ap_key, std::string(14, 'k'));
  EXPECT_EQ(d.ap_ssid, "ab");
}

TEST(LinkReplyTest, ShortReplyReadsZeros) {
  Bytes r = LinkReply();
  // Six bytes keep just the magic, command and status, so the header is accepted while later
  // fields read zero.
  r.resize(6);
  const DeviceInfo d = ParseLinkReply(r);
  EXPECT_TRUE(d.header.accepted());
  EXPECT_EQ(d.device_type_code, 0);
  EXPECT_EQ(d.AddressText(), "0.0.0.0");
  EXPECT_FALSE(d.RssiDbm().has_value());
  EXPECT_FALSE(HasFrameMagic(Bytes{0x5A, 0x35}));
}

TEST(LinkReplyTest, SignalStrengthEdges) {
  Bytes r = LinkReply();
  r[194] = 0xFF;
  r[195] = 0xFF;
  EXPECT_EQ(ParseLinkReply(r).RssiDbm(), -1);
  // Zero means no reading, not 0 dBm, which is also why a short reply has no signal strength.
  r[194] = 0;
  r[195] = 0;
  EXPECT_FALSE(ParseLinkReply(r).RssiDbm().has_value());
}

}  // namespace
}  // namespace kvr
