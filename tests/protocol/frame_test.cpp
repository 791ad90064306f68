/*
 * Pins the byte layout of the request builders, along with the checksum and chunk-size helpers.
 * Short requests are the four magic bytes, a command and its arguments; file frames have a fixed
 * size, with the path length in byte 16 and the path from byte 17.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

namespace kvr {
namespace {

TEST(FrameTest, ShortRequestsHaveTheirExactBytes) {
  EXPECT_EQ(BuildResetDefault(kResetDefaultMode), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x5E, 0x01}));
  EXPECT_EQ(BuildReboot(), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x2D}));
  EXPECT_EQ(BuildLocate(), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x1D}));
  EXPECT_EQ(BuildLink(), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x21, 0, 0}));
  // The probe stops after the command, while the link request above adds two zero bytes.
  EXPECT_EQ(BuildLinkProbe(), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x21}));
  EXPECT_EQ(BuildSetWifiMode(kWifiModeAccessPoint), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x30, 2}));
  EXPECT_EQ(BuildVerifyImage(0x1FF), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x25, 0, 0, 1, 0xFF}));
}

// Four magic bytes, the command and one length byte make the six; a three-byte key gives nine.
TEST(FrameTest, WebKeyFrameIsSixPlusKeyLength) {
  const Bytes key{'a', 'b', 'c'};
  EXPECT_EQ(BuildSetWebKey(key), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x32, 3, 'a', 'b', 'c'}));
}

// 17 + 43 = 60, so the path's last character is the frame's last byte and no zero follows it.
TEST(FrameTest, ConfigHeaderWithLongestPathFillsTheFrameExactly) {
  const std::string path(43, 'p');
  const Bytes frame = BuildFileHeader(CMD_WRITE_FILE, path, 12, 0x1FF, kConfigHeaderLength);
  ASSERT_EQ(frame.size(), 60u);
  EXPECT_EQ(frame[16], 43);
  EXPECT_EQ(frame[59], 'p');
  EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 13), (Bytes{0, 0, 0, 12, 0, 0, 1, 0xFF}));
}

TEST(FrameTest, ImageHeaderPathEndsAtByte31) {
  const Bytes frame = BuildFileHeader(CMD_WRITE_FILE, "/sys/mcuimg.bin", 0, 0, kImageHeaderLength);
  ASSERT_EQ(frame.size(), 40u);
  EXPECT_EQ(frame[16], 15);
  EXPECT_EQ(frame[31], 'n');
  for (size_t i = 32; i < 40; ++i) EXPECT_EQ(frame[i], 0) << i;
}

// Only 40 - 17 = 23 of the 30 characters fit; the frame must not grow.
TEST(FrameTest, OverlongPathIsCutAtTheFrameEnd) {
  const Bytes frame = BuildDeleteFile(std::string(30, 'x'));
  ASSERT_EQ(frame.size(), 40u);
  EXPECT_EQ(frame[39], 'x');
}

TEST(FrameTest, ChecksumsAndChunks) {
  const Bytes data{0xFF, 0xFF, 0x01};
  EXPECT_EQ(FileChecksum(data), 0x1FFu);
  // 2500 = 2 * 1024 + 452: the last chunk holds the rest, and no data gives no chunk at all.
  EXPECT_EQ(RawChunkSizes(2500), (std::vector<size_t>{1024, 1024, 452}));
  EXPECT_TRUE(RawChunkSizes(0).empty());
}

}  // namespace
}  // namespace kvr
