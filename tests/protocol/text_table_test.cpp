// Address and MAC texts, the 8-bit code page, the model table's exact texts and the reply readers.

#include <gtest/gtest.h>

#include "protocol/link_reply.h"
#include "protocol/model_table.h"
#include "protocol/text.h"

namespace kvr {
namespace {

TEST(TextTableTest, ParseIpv4) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {"192.168.1.16", 0xC0A80110},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"010.001.000.009", 0x0A010009},  // decimal, leading zeros allowed
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2.3", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIpv4(c.text), c.value) << c.text;
  EXPECT_EQ(Ipv4Text(0xC0A80110), "192.168.1.16");
}

TEST(TextTableTest, ParseMacText) {
  using Mac = std::array<uint8_t, 6>;
  struct Case {
    const char* text;
    std::optional<Mac> mac;
  };
  const Case cases[] = {
      {"02:5E:91:C3:6A:10", Mac{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10}},
      {"02:5e:91:c3:6a:10", Mac{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10}},
      {"FF:FF:FF:FF:FF:FF", Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"02-5E-91-C3-6A-10", std::nullopt},
      {"02:5E:91:C3:6A", std::nullopt},
      {"02:5E:91:C3:6A:10:", std::nullopt},
      {"2:5E:91:C3:6A:100", std::nullopt},
      {"02:5G:91:C3:6A:10", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMacText(c.text), c.mac) << c.text;
  EXPECT_EQ(MacText(Mac{0x02, 0x5E, 0x91, 0xC3, 0x0A, 0x00}), "02:5E:91:C3:0A:00");
}

TEST(TextTableTest, Cp1252ToUtf8) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0x80, "\xE2\x82\xAC"},  // euro sign
      {0x8A, "\xC5\xA0"},      // S with caron
      {0x99, "\xE2\x84\xA2"},  // trade mark
      {0x9F, "\xC5\xB8"},      // Y with diaeresis
      {0x81, "\xC2\x81"},      // undefined: the C1 control of the same value
      {0x8D, "\xC2\x8D"},
      {0x8F, "\xC2\x8F"},
      {0x90, "\xC2\x90"},
      {0x9D, "\xC2\x9D"},
      {0xA0, "\xC2\xA0"},
      {0xE9, "\xC3\xA9"},
      {0xFF, "\xC3\xBF"},
  };
  for (const Case& c : cases) {
    const std::string byte(1, static_cast<char>(c.byte));
    EXPECT_EQ(Cp1252ToUtf8(byte), c.utf8) << int{c.byte};
    const auto back = Utf8ToCp1252(c.utf8);
    ASSERT_TRUE(back.bytes) << int{c.byte};
    EXPECT_EQ(*back.bytes, byte) << int{c.byte};
  }
}

TEST(TextTableTest, Utf8ToCp1252RefusesWhatItCannotHold) {
  struct Case {
    const char* utf8;
    const char* bad;
  };
  const Case cases[] = {
      {"ok \xC4\x80", "\xC4\x80"},               // A with macron: not in the code page
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // outside the basic plane
      {"\xC3", "\xEF\xBF\xBD"},                  // cut short
      {"\xC0\x80", "\xEF\xBF\xBD"},              // overlong NUL
      {"\xE0\x82\xAC", "\xEF\xBF\xBD"},          // overlong form of a Latin-1 character
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const auto r = Utf8ToCp1252(c.utf8);
    EXPECT_FALSE(r.bytes) << c.utf8;
    EXPECT_EQ(r.bad_character, c.bad) << c.utf8;
  }
}

// Every code answers a row: its own when the table has it, else the fallback row, which no known
// code reaches and which is unknown to both windows.
TEST(TextTableTest, EveryCodeFindsItsOwnRowOrTheFallback) {
  const ModelRow& fallback = ModelTable.back();
  EXPECT_EQ(fallback.setup_name, "Unknow Device??");
  EXPECT_FALSE(fallback.known_model);
  EXPECT_EQ(fallback.scanner_description, "Unknow Device");
  EXPECT_EQ(fallback.list_name, "Unknow Device");
  int own_rows = 0;
  for (int code = 0; code <= 0xFF; ++code) {
    const ModelRow& row = LookupModel(static_cast<uint8_t>(code));
    if (&row == &fallback) continue;
    ++own_rows;
    EXPECT_EQ(row.code, code);
    EXPECT_LT(&row, &fallback) << code;
  }
  EXPECT_EQ(own_rows, static_cast<int>(ModelTable.size()) - 1);
}

// The codes whose handling the two windows disagree on, and a family member of each kind.
TEST(TextTableTest, ModelCodesTheWindowsTellApart) {
  struct Case {
    uint8_t code;
    bool setup_knows;    // the setup page names it and sends firmware to the system image
    bool scanner_knows;  // the device list names it
  };
  const Case cases[] = {
      {0xB0, true, true},    // a family member
      {0xD0, true, true},    // the power node
      {0xB5, false, false},  // a gap in the family's codes
      {0xF0, true, false},   // known to the setup page only
      {0xB6, false, true},   // known to the scanner only: firmware goes out as mcuimg.bin
      {0xB7, false, true},  {0xB8, false, true},
      {0x00, false, false},  // the fallback row's own code
      {0xFF, false, false},
  };
  for (const Case& c : cases) {
    const ModelRow& row = LookupModel(c.code);
    EXPECT_EQ(row.known_model, c.setup_knows) << int{c.code};
    EXPECT_EQ(row.setup_name != "Unknow Device??", c.setup_knows) << int{c.code};
    EXPECT_EQ(row.list_name != "Unknow Device", c.scanner_knows) << int{c.code};
    EXPECT_EQ(row.scanner_description != "Unknow Device", c.scanner_knows) << int{c.code};
  }
  EXPECT_EQ(LookupModel(0xB0).list_name, "kVR-M410[4DI/3DO]");
  EXPECT_EQ(LookupModel(0xF0).setup_name, "Brava Controller");
}

TEST(TextTableTest, StatusAndVerifyReplies) {
  const Bytes ack{0x5A, 0x35, 0x77, 0xA5, 0x5D, 0x06};
  EXPECT_TRUE(ParseStatusReply(ack).accepted());
  EXPECT_EQ(ParseStatusReply(ack).command, 0x5D);
  EXPECT_FALSE(ParseStatusReply(Bytes{0x5A, 0x35, 0x77, 0xA5, 0x5D, 0x00}).accepted());
  EXPECT_FALSE(ParseStatusReply(Bytes{0x5A, 0x35, 0x77, 0xA6, 0x5D, 0x06}).accepted());
  EXPECT_FALSE(ParseStatusReply(Bytes{0x5A, 0x35, 0x77, 0xA5, 0x5D}).accepted());

  const VerifyReply v = ParseVerifyReply(Bytes{0x5A, 0x35, 0x77, 0xA5, 0x25, 0x06, 0, 0, 1, 0xFF});
  EXPECT_TRUE(v.header.accepted());
  EXPECT_EQ(v.header.command, 0x25);
  EXPECT_EQ(v.checksum, 0x1FFu);
  // A reply cut short reads zeros where its bytes are missing.
  EXPECT_EQ(ParseVerifyReply(Bytes{0x5A, 0x35, 0x77, 0xA5, 0x25, 0x06, 0x12}).checksum,
            0x12000000u);
  EXPECT_EQ(Hex8(0x1FF), "000001FF");
}

}  // namespace
}  // namespace kvr
