/*
 * Checks the text conversions, address and port validation and model look-up with a few telling
 * inputs each, including the result that says why an input was refused.
 */
#include "protocol/text.h"

#include <gtest/gtest.h>

#include "protocol/dotted_quad.h"
#include "protocol/model_table.h"
#include "protocol/validators.h"

namespace kvr {
namespace {

TEST(TextTest, Cp1252RoundTripAndRefusal) {
  // The two-byte e acute becomes E9 and the three-byte euro sign becomes 80, so six characters
  // take six bytes and convert back unchanged.
  const auto enc = Utf8ToCp1252("Caf\xC3\xA9 \xE2\x82\xAC");  // "Café €"
  ASSERT_TRUE(enc.bytes);
  EXPECT_EQ(*enc.bytes, std::string("Caf\xE9 \x80"));
  EXPECT_EQ(Cp1252ToUtf8(*enc.bytes), "Caf\xC3\xA9 \xE2\x82\xAC");
  const auto bad = Utf8ToCp1252("\xE6\x9C\xAA");  // a CJK character
  EXPECT_FALSE(bad.bytes);
  // The refused character comes back as its whole three-byte UTF-8 sequence, not just the first
  // byte.
  EXPECT_EQ(bad.bad_character, "\xE6\x9C\xAA");
}

TEST(TextTest, DottedQuadRules) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c :
       {Case{"192.168.1.20", true}, Case{"0.0.0.0", true}, Case{"010.09.1.1", true},
        Case{"1.2.3.4.5", false}, Case{"1..3.4", false}, Case{"1.2.3.256", false},
        Case{"1.2.3. 4", false}, Case{"1.2.3.a", false}, Case{"1.2.3.", false}, Case{"", false}}) {
    EXPECT_EQ(IsValidDottedQuad(c.text), c.valid) << c.text;
  }
  // Groups read as the decimal numbers written, never octal.
  EXPECT_EQ(DottedQuadOctets("010.09.1.1"), (std::array<uint8_t, 4>{10, 9, 1, 1}));
}

// The setup name and the list name can disagree for one code: 0xF0 is a known model yet unnamed in
// the list, and 0xB6 is the reverse.
TEST(TextTest, ModelTableRows) {
  EXPECT_EQ(LookupModel(0xB5).setup_name, "Unknow Device??");
  EXPECT_EQ(LookupModel(0xB5).list_name, "Unknow Device");
  EXPECT_TRUE(LookupModel(0xF0).known_model);
  EXPECT_EQ(LookupModel(0xF0).list_name, "Unknow Device");
  EXPECT_FALSE(LookupModel(0xB6).known_model);
  EXPECT_EQ(LookupModel(0xB6).list_name, "kVR-M460[5AI]");
}

TEST(TextTest, ModbusPortChecks) {
  EXPECT_EQ(CheckModbusPort("502").port, 502);
  // A number within range can still be refused: 13577 and 80 count as taken.
  EXPECT_EQ(CheckModbusPort("13577").check, ModbusPortCheck::kPortTaken);
  EXPECT_EQ(CheckModbusPort("80").check, ModbusPortCheck::kPortTaken);
  EXPECT_EQ(CheckModbusPort("70000").check, ModbusPortCheck::kOutOfRange);
  // "-1" parses as an integer, so it is out of range like 70000 and not reported as text that is
  // no number.
  EXPECT_EQ(CheckModbusPort("-1").check, ModbusPortCheck::kOutOfRange);
  EXPECT_EQ(CheckModbusPort("abc").check, ModbusPortCheck::kNotANumber);
  EXPECT_EQ(NotAnIntegerMessage("abc"), "'abc' is not a valid integer value");
}

}  // namespace
}  // namespace kvr
