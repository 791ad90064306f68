// Contents of the configuration files and the header frames that announce them, byte for byte.

#include "protocol/config_files.h"

#include <gtest/gtest.h>

namespace kvr {
namespace {

// Pins each encoder's output as raw content, with no length prefix, terminator or padding. Port
// numbers go high byte first: 502 = 1 * 256 + 246 gives 01 F6. Port 0 is encoded like any other
// value, not refused.
TEST(ConfigFilesTest, FileContents) {
  struct Case {
    const char* what;
    Bytes content;
    Bytes expected;
  };
  const Case cases[] = {
      {"static address, mask, gateway",
       EncodeStaticIpFile({192, 168, 1, 50}, {255, 255, 255, 0}, {192, 168, 1, 1}),
       {192, 168, 1, 50, 255, 255, 255, 0, 192, 168, 1, 1}},
      {"Modbus port 502", EncodeModbusPortFile(502), {0x01, 0xF6}},
      {"Modbus port 65535", EncodeModbusPortFile(65535), {0xFF, 0xFF}},
      {"Modbus port 0", EncodeModbusPortFile(0), {0x00, 0x00}},
      {"key type open", EncodeKeyTypeFile(kKeyTypeOpen), {0}},
      {"key type WEP", EncodeKeyTypeFile(kKeyTypeWep), {1}},
      {"key type WPA", EncodeKeyTypeFile(kKeyTypeWpa), {2}},
      {"text without terminator or line end",
       EncodeTextFile("Pump room"),
       {'P', 'u', 'm', 'p', ' ', 'r', 'o', 'o', 'm'}},
      {"8-bit text as it is", EncodeTextFile("Caf\xE9"), {'C', 'a', 'f', 0xE9}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.content, c.expected) << c.what;
}

// The path starts at byte 17 and its 19 characters end at byte 35, so bytes 36 to 59 of the
// 60-byte frame must be zero.
TEST(ConfigFilesTest, KeyTypeFileHeaderCarriesItsPathAndZerosToTheEnd) {
  const Bytes content = EncodeKeyTypeFile(kKeyTypeWpa);
  const Bytes h = BuildFileHeader(CMD_WRITE_FILE, kStaKeyTypeFile, 1, FileChecksum(content),
                                  kConfigHeaderLength);
  ASSERT_EQ(h.size(), 60u);
  // Magic, command, length 1, checksum equal to the one content byte, three zeros, path length 19.
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 17),
            (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x5F, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 19}));
  EXPECT_EQ(std::string(h.begin() + 17, h.begin() + 36), "/local/sta_keyT.cfg");
  for (size_t i = 36; i < 60; ++i) EXPECT_EQ(h[i], 0) << i;
}

// Checks both four-byte fields, high byte first: the length in bytes 5 to 8, the checksum in bytes
// 9 to 12. Twelve bytes of FF sum to 12 * 255 = 3060 = 0x0BF4.
TEST(ConfigFilesTest, HeaderLengthAndChecksumFields) {
  const Bytes static_ip(12, 0xFF);  // every FF counts 255
  const Bytes h = BuildFileHeader(CMD_WRITE_FILE, kStaticIpFile, 12, FileChecksum(static_ip),
                                  kConfigHeaderLength);
  EXPECT_EQ(Bytes(h.begin() + 5, h.begin() + 13), (Bytes{0, 0, 0, 0x0C, 0, 0, 0x0B, 0xF4}));

  // 16,843,010 bytes FF sum to 4,294,967,550 = 2^32 + 254: the header keeps the low 32 bits.
  const Bytes big(16843010, 0xFF);
  // 16,843,009 bytes would give exactly 2^32 - 1, so this size is the first to wrap. ImageSum must
  // keep the full sum where FileChecksum drops the carry.
  EXPECT_EQ(FileChecksum(big), 254u);
  EXPECT_EQ(ImageSum(big), 4294967550u);
}

// The two image commands share one 40-byte layout and differ in command byte and path. Length 1500
// is 0x05DC; the 10-character path fills bytes 17 to 26 and zeros follow.
TEST(ConfigFilesTest, ImageHeadersByModel) {
  const Bytes unknown =
      BuildFileHeader(CMD_WRITE_IMAGE, kImagePath, 1500, 0x1FF, kImageHeaderLength);
  ASSERT_EQ(unknown.size(), 40u);
  EXPECT_EQ(Bytes(unknown.begin(), unknown.begin() + 17),
            (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x5A, 0, 0, 0x05, 0xDC, 0, 0, 0x01, 0xFF, 0, 0, 0, 10}));
  EXPECT_EQ(std::string(unknown.begin() + 17, unknown.begin() + 27), "mcuimg.bin");
  for (size_t i = 27; i < 40; ++i) EXPECT_EQ(unknown[i], 0) << i;

  const Bytes known = BuildFileHeader(CMD_WRITE_FILE, kSystemImagePath, 0, 0, kImageHeaderLength);
  EXPECT_EQ(known[4], 0x5F);
  // "/sys/mcuimg.bin" has 15 characters, against 10 for the bare name.
  EXPECT_EQ(known[16], 15);
}

// A delete has the same layout as a file header, but its length and checksum fields stay zero. The
// 17-character path ends at byte 33 of 40.
TEST(ConfigFilesTest, DeleteFrameCarriesOnlyThePath) {
  const Bytes d = BuildDeleteFile(kStaticIpFile);
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 17),
            (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x5D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17}));
  EXPECT_EQ(std::string(d.begin() + 17, d.begin() + 34), "/local/sta_ip.cfg");
  for (size_t i = 34; i < 40; ++i) EXPECT_EQ(d[i], 0) << i;
}

}  // namespace
}  // namespace kvr
