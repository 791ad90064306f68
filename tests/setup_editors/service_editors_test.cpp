// Web key, location, static address and Modbus port editors.

#include <string>

#include "runtime/form1_controls.h"
#include "tests/setup_editors/editor_fixture.h"

namespace kvr::testing {
namespace {

// Sets fields in the fake view, scripts the peers, calls one click handler and compares the boxes,
// sent bytes, log and pauses. Refused input ends in a single box with no connection. Accepted
// input asks first, and a No stops it there, which lets the length tables run without peers. After
// a Yes, a file write takes two connections, header then content, while the web key and a file
// deletion take one request with a status reply. Peers must be scripted before the click.
const char kWebKeyError[] = "    . WEB Key must be 5 chars.";
const char kLocationError[] = "    . Location string must less then 31 chars.";
const char kStaticError[] = "    . IP, Mask, Gateway input error.\n";

// Checks text, title, button and icon together. The Modbus refusals have another title and no
// icon, so they are compared separately.
void ExpectErrorBox(const ScriptedDialogs::Shown& box, const std::string& text) {
  EXPECT_EQ(box.text, text);
  EXPECT_EQ(box.title, "Error found!");
  EXPECT_EQ(box.buttons, Buttons::kOk);
  EXPECT_EQ(box.icon, Icon::kError);
}

TEST_F(EditorFixture, WebKeyLengths) {
  const struct {
    std::string key;
    bool accepted;
    std::string masked;  // as the confirmation shows it
  } cases[] = {{"a", true, "*"},
               {"abcde", true, "a***e"},
               {"abcdef", false, ""},
               {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true,
                "\xC3\xA9***\xC3\xA9"},         // five 8-bit bytes
               {"ab\xE4\xB8\xAD", false, ""}};  // not in the code page
  dialogs.default_answer = Answer::kNo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    dialogs.shown.clear();
    view.SetText(form1::kWebKeyEdit, c.key);
    editors.Image8Click();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    if (c.accepted) {
      EXPECT_EQ(dialogs.shown[0].text,
                "Modify WEB Key, execute?\n    . WEB Key: " + c.masked + ".\n");
      EXPECT_EQ(dialogs.shown[0].icon, Icon::kQuestion);
    } else {
      ExpectErrorBox(dialogs.shown[0], kWebKeyError);
    }
  }
  EXPECT_EQ(tcp.connect_attempts, 0);
}

TEST_F(EditorFixture, EmptyWebKeyIsLoggedAndRefused) {
  // The field is left untouched, so the editor reads an empty key.
  editors.Image8Click();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Key empty"}));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  ExpectErrorBox(dialogs.shown[0], kWebKeyError);
}

TEST_F(EditorFixture, WebKeyGoesOutAsItsOwnRequestAndStaysOutOfTheLog) {
  view.SetText(form1::kWebKeyEdit, "k\xC3\xA9y");
  ScriptStatusReply(0x32);
  editors.Image8Click();
  ASSERT_EQ(tcp.connections.size(), 1u);
  EXPECT_EQ(Written(0), (std::vector<uint8_t>{0x5A, 0x35, 0x77, 0xA5, 0x32, 3, 'k', 0xE9, 'y'}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"3", "RX Size:6", "WEB Key ="}));
  EXPECT_EQ(dialogs.shown.back().text, "WEB Key write complete,\n    .Take effect immediately.");
  EXPECT_EQ(loop.slept_ms(), 0);
}

TEST_F(EditorFixture, LocationLengths) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {{std::string(31, 'L'), true},
               {std::string(32, 'L'), false},
               {"", false},
               {"Hall \xE2\x84\xA2", true},
               {"Hall \xE2\x86\x92", false}};
  dialogs.default_answer = Answer::kNo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dialogs.shown.clear();
    view.SetText(form1::kLocationEdit, c.text);
    editors.Image9Click();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    if (c.accepted) {
      EXPECT_EQ(dialogs.shown[0].text,
                "Modify Location string, execute?\n    . Location: " + c.text + ".\n");
    } else {
      ExpectErrorBox(dialogs.shown[0], kLocationError);
    }
  }
  EXPECT_EQ(tcp.connect_attempts, 0);
}

TEST_F(EditorFixture, LocationIsWrittenAsEightBitText) {
  view.SetText(form1::kLocationEdit, "Caf\xC3\xA9 \xE2\x82\xAC");
  ScriptFileWrite();
  editors.Image9Click();
  const std::vector<uint8_t> content{'C', 'a', 'f', 0xE9, ' ', 0x80};
  ASSERT_EQ(tcp.connections.size(), 2u);
  ExpectHeader(Written(0), 0x5F, "/local/locate.cfg", 6, 'C' + 'a' + 'f' + 0xE9 + ' ' + 0x80, 60);
  EXPECT_EQ(Written(1), content);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"6", "Location =Caf\xC3\xA9 \xE2\x82\xAC"}));
  EXPECT_EQ(dialogs.shown.back().text,
            "Location string write complete,\n    . Manual Reboot to take effect!");
  EXPECT_EQ(loop.SleepDurations(), (std::vector<int>{1500}));
}

struct QuadCase {
  const char* text;
  bool valid;
  // The four bytes expected at the start of the file; empty for invalid text.
  std::vector<uint8_t> octets;
};

class StaticAddress : public EditorFixture, public ::testing::WithParamInterface<QuadCase> {};

TEST_P(StaticAddress, EachGroupIsTheDecimalNumberWritten) {
  const QuadCase& c = GetParam();
  view.SetChecked(form1::kStaticIpCheck, true);
  view.SetText(form1::kStaticIpEdit, c.text);
  view.SetText(form1::kStaticMaskEdit, "255.255.255.0");
  view.SetText(form1::kStaticGatewayEdit, "192.168.1.1");
  if (c.valid) ScriptFileWrite();

  editors.Image2Click();

  if (!c.valid) {
    ASSERT_EQ(dialogs.shown.size(), 1u);
    ExpectErrorBox(dialogs.shown[0], kStaticError);
    EXPECT_EQ(tcp.connect_attempts, 0);
    return;
  }
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].text,
            std::string("Modify Station Static IP, Mask, Gateway, execute?\n    . IP: ") + c.text +
                "\n    . Mask: 255.255.255.0\n    . Gateway: 192.168.1.1");
  ASSERT_EQ(tcp.connections.size(), 2u);
  std::vector<uint8_t> content = c.octets;
  content.insert(content.end(), {255, 255, 255, 0, 192, 168, 1, 1});
  uint32_t sum = 0;
  for (uint8_t b : content) sum += b;
  ExpectHeader(Written(0), 0x5F, "/local/sta_ip.cfg", 12, sum, 60);
  EXPECT_EQ(Written(1), content);
  EXPECT_EQ(tcp.connections[1].write_sizes, (std::vector<size_t>{12}));
  EXPECT_EQ(view.gauge_max, 12);
  EXPECT_EQ(view.gauge_pos, 12);
  EXPECT_EQ(dialogs.shown[1].text,
            "Station Static IP write complete,\n    . Manual Reboot to take effect!");
}

// Leading zeros don't mean octal: "010" is 10, and "09" is valid. A group must hold digits and
// stay within 255, and there must be exactly four, so a trailing dot, a trailing space or an empty
// group is refused.
INSTANTIATE_TEST_SUITE_P(
    Editors, StaticAddress,
    ::testing::Values(QuadCase{"192.168.1.50", true, {192, 168, 1, 50}},
                      QuadCase{"010.1.1.1", true, {10, 1, 1, 1}},
                      QuadCase{"09.08.007.255", true, {9, 8, 7, 255}},
                      QuadCase{"0.0.0.0", true, {0, 0, 0, 0}}, QuadCase{"1.2.3", false, {}},
                      QuadCase{"1.2.3.4.", false, {}}, QuadCase{"1.2.3.4.5", false, {}},
                      QuadCase{"1..3.4", false, {}}, QuadCase{"256.1.1.1", false, {}},
                      QuadCase{"1.2.3.4 ", false, {}}, QuadCase{"1.2.a.4", false, {}},
                      QuadCase{"", false, {}}));

TEST_F(EditorFixture, StaticAddressChecksMaskAndGatewayToo) {
  view.SetChecked(form1::kStaticIpCheck, true);
  view.SetText(form1::kStaticIpEdit, "192.168.1.50");
  view.SetText(form1::kStaticMaskEdit, "255.255.255.0");
  view.SetText(form1::kStaticGatewayEdit, "192.168.1.300");
  editors.Image2Click();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  ExpectErrorBox(dialogs.shown[0], kStaticError);
  EXPECT_EQ(tcp.connect_attempts, 0);
}

TEST_F(EditorFixture, UncheckedStaticAddressDeletesTheFileWithoutReadingTheFields) {
  view.SetChecked(form1::kStaticIpCheck, false);
  view.SetText(form1::kStaticIpEdit, "not an address");  // would be refused if it were read
  ScriptStatusReply(0x5D);
  editors.Image2Click();
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].text, "Delete Station Static IP config, execute?\n");
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kQuestion);
  ASSERT_EQ(tcp.connections.size(), 1u);
  ExpectDelete(Written(0), "/local/sta_ip.cfg");
  EXPECT_EQ(dialogs.shown[1].text,
            "Station Static IP delete complete,\n    . Manual Reboot to take effect!");
  EXPECT_EQ(dialogs.shown[1].icon, Icon::kInformation);
}

TEST_F(EditorFixture, CheckBoxSwitchesTheStaticFields) {
  for (bool on : {true, false}) {
    view.SetChecked(form1::kStaticIpCheck, on);
    editors.CheckBox1Click();
    for (const char* c :
         {form1::kStaticIpCaption, form1::kStaticMaskCaption, form1::kStaticGatewayCaption,
          form1::kStaticIpEdit, form1::kStaticMaskEdit, form1::kStaticGatewayEdit}) {
      EXPECT_EQ(view.Enabled(c), on) << c;
    }
    EXPECT_TRUE(view.Enabled(form1::kStaticApplyImage));
  }
}

struct ModbusCase {
  const char* text;
  const char* refusal;  // nullptr: accepted
  // Two bytes, high byte first; empty when the input is refused.
  std::vector<uint8_t> file;
  // The parsed value in decimal, which can differ from the typed text: "$1F6" is shown as 502.
  const char* shown_number;
};

class ModbusPort : public EditorFixture, public ::testing::WithParamInterface<ModbusCase> {};

TEST_P(ModbusPort, WritesBigEndianOrRefuses) {
  const ModbusCase& c = GetParam();
  view.SetText(form1::kModbusPortEdit, c.text);
  if (!c.refusal) ScriptFileWrite();

  editors.Image1Click();

  if (c.refusal) {
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, c.refusal);
    EXPECT_EQ(dialogs.shown[0].title, "Modbus port input Error");
    EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kOk);
    EXPECT_EQ(dialogs.shown[0].icon, Icon::kNone);
    EXPECT_EQ(tcp.connect_attempts, 0);
    return;
  }
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].text,
            std::string("Modify Modbus Port, execute?\n    . Port: ") + c.shown_number + ".");
  ASSERT_EQ(tcp.connections.size(), 2u);
  ExpectHeader(Written(0), 0x5F, "/local/mbport.cfg", 2, uint32_t{c.file[0]} + c.file[1], 60);
  EXPECT_EQ(Written(1), c.file);
  EXPECT_EQ(log.lines.back(), std::string("Modbus Port =") + c.shown_number);
  EXPECT_EQ(dialogs.shown[1].text,
            "Modify Modbus Port write complete,\n    . Manual Reboot to take effect!");
}

// A leading $ marks hexadecimal, so $1F6 = 256 + 246 = 502. Both ends of the range, 0 and 65535,
// are accepted. Port 80 and 13577, the port the editors themselves connect to, are refused as
// taken. "-1" parses and then fails the range check, whereas "abc" and empty text fail to parse
// and are quoted in the message.
INSTANTIATE_TEST_SUITE_P(
    Editors, ModbusPort,
    ::testing::Values(ModbusCase{"502", nullptr, {0x01, 0xF6}, "502"},
                      ModbusCase{"0", nullptr, {0x00, 0x00}, "0"},
                      ModbusCase{"65535", nullptr, {0xFF, 0xFF}, "65535"},
                      ModbusCase{"$1F6", nullptr, {0x01, 0xF6}, "502"},
                      ModbusCase{"80", "Port already used!", {}, ""},
                      ModbusCase{"13577", "Port already used!", {}, ""},
                      ModbusCase{"70000", "Port must be 0~65535!", {}, ""},
                      ModbusCase{"-1", "Port must be 0~65535!", {}, ""},
                      ModbusCase{"abc", "'abc' is not a valid integer value", {}, ""},
                      ModbusCase{"", "'' is not a valid integer value", {}, ""}));

}  // namespace
}  // namespace kvr::testing
