// Access-point, station and Wi-Fi mode editors.

#include <string>

#include "runtime/form1_controls.h"
#include "tests/setup_editors/editor_fixture.h"

namespace kvr::testing {
namespace {

// Fills the wireless fields of the fake view, clicks an editor and checks the question, the files
// sent, the pauses and the log. The validation table answers No, so accepted input stops at the
// question and nothing is sent. The write tests queue peers in sending order, which is key, then
// key type for a station, then SSID; an open network deletes the key file in place of the first
// write. Lengths, checksums and file contents use 8-bit text, while boxes and log lines keep the
// typed UTF-8.
const char kWirelessError[] =
    "    . SSID must less then 31 chars.\n    . Key must around chars  8~14.\n    . If Open type "
    "selected, Key can be ignore.";

struct WirelessCase {
  // Becomes part of the test name, so it must be unique and made of letters and digits.
  const char* name;
  // True uses Edit3, Edit4 and Image6; false uses Edit1, Edit2 and Image5.
  bool station;
  const char* key_type_button;  // the radio button checked
  std::string ssid;
  std::string key;
  // False means the error box must appear in place of the question.
  bool accepted;
};

class WirelessValidation : public EditorFixture,
                           public ::testing::WithParamInterface<WirelessCase> {};

TEST_P(WirelessValidation, AcceptsOrRefusesBeforeAnythingIsSent) {
  const WirelessCase& c = GetParam();
  view.SetText(c.station ? form1::kStationSsidEdit : form1::kApSsidEdit, c.ssid);
  view.SetText(c.station ? form1::kStationKeyEdit : form1::kApKeyEdit, c.key);
  view.SetChecked(c.key_type_button, true);
  dialogs.default_answer = Answer::kNo;  // an accepted input stops at the confirmation

  if (c.station) {
    editors.Image6Click();
  } else {
    editors.Image5Click();
  }

  ASSERT_EQ(dialogs.shown.size(), 1u);
  const auto& box = dialogs.shown[0];
  if (c.accepted) {
    EXPECT_EQ(box.title, "Confirm");
    EXPECT_EQ(box.buttons, Buttons::kYesNo);
    EXPECT_EQ(box.icon, Icon::kQuestion);
  } else {
    EXPECT_EQ(box.text, kWirelessError);
    EXPECT_EQ(box.title, "Error found!");
    EXPECT_EQ(box.buttons, Buttons::kOk);
    EXPECT_EQ(box.icon, Icon::kError);
  }
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_EQ(loop.slept_ms(), 0);
}

// The fill constructor of std::string repeats a single char, so a multi-byte character such as é
// needs this loop.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The shortest and longest accepted keys; the table pairs them with 7 and 15 characters.
const std::string k8 = "abcdefgh";
const std::string k14(14, 'k');

INSTANTIATE_TEST_SUITE_P(
    Editors, WirelessValidation,
    ::testing::Values(
        WirelessCase{"ApSsid31", false, form1::kApWpaRadio, std::string(31, 's'), k8, true},
        WirelessCase{"ApSsid32", false, form1::kApWpaRadio, std::string(32, 's'), k8, false},
        WirelessCase{"ApSsidEmpty", false, form1::kApWpaRadio, "", k8, false},
        WirelessCase{"ApSsidEmptyOpen", false, form1::kApOpenRadio, "", "", false},
        WirelessCase{"ApKey7", false, form1::kApWpaRadio, "net", std::string(7, 'k'), false},
        WirelessCase{"ApKey8", false, form1::kApWpaRadio, "net", k8, true},
        WirelessCase{"ApKey14", false, form1::kApWpaRadio, "net", k14, true},
        WirelessCase{"ApKey15", false, form1::kApWpaRadio, "net", std::string(15, 'k'), false},
        WirelessCase{"ApOpenEmptyKey", false, form1::kApOpenRadio, "net", "", true},
        WirelessCase{"ApOpenShortKey", false, form1::kApOpenRadio, "net", "abc", true},
        WirelessCase{"StaWepKey7", true, form1::kStationWepRadio, "net", std::string(7, 'k'),
                     false},
        WirelessCase{"StaWepKey8", true, form1::kStationWepRadio, "net", k8, true},
        WirelessCase{"StaWepKey14", true, form1::kStationWepRadio, "net", k14, true},
        WirelessCase{"StaWepKey15", true, form1::kStationWepRadio, "net", std::string(15, 'k'),
                     false},
        WirelessCase{"StaWpaKey15", true, form1::kStationWpaRadio, "net", std::string(15, 'k'),
                     false},
        WirelessCase{"StaSsid32", true, form1::kStationOpenRadio, std::string(32, 's'), "", false},
        WirelessCase{"StaOpenShortKey", true, form1::kStationOpenRadio, "net", "abc", true},
        // Lengths count bytes of the 8-bit text: 31 "é" are 62 UTF-8 bytes but 31 device bytes.
        WirelessCase{"ApSsid31Accented", false, form1::kApOpenRadio, Repeat("\xC3\xA9", 31), "",
                     true},
        WirelessCase{"ApSsid32Accented", false, form1::kApOpenRadio, Repeat("\xC3\xA9", 32), "",
                     false},
        WirelessCase{"ApKey14Euro", false, form1::kApWpaRadio, "net", Repeat("\xE2\x82\xAC", 14),
                     true},
        // A character the code page cannot hold is refused, never replaced.
        WirelessCase{"ApSsidNotCp1252", false, form1::kApOpenRadio, "\xCE\xA9mega", "", false},
        WirelessCase{"StaKeyNotCp1252", true, form1::kStationWpaRadio, "net",
                     "pass\xE4\xB8\xAD"
                     "word",
                     false},
        // An open network ignores the key field whatever it holds.
        WirelessCase{"StaOpenKeyNotCp1252", true, form1::kStationOpenRadio, "net", "\xE4\xB8\xAD",
                     true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EditorFixture, ApConfirmationShowsTheFieldsAsTypedAndTheKeyMasked) {
  view.SetText(form1::kApSsidEdit, "Caf\xC3\xA9");
  view.SetText(form1::kApKeyEdit, "secret12");
  view.SetChecked(form1::kApWpaRadio, true);
  dialogs.default_answer = Answer::kNo;
  editors.Image5Click();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text,
            "Modify AP SSID, execute?\n    . SSID: Caf\xC3\xA9\n    . Type: [2] WPA/WPA2\n    . "
            "KEY: s******2");
}

// Keys of one or two characters are masked completely, because showing the first and last would
// reveal them whole. The accented key is five UTF-8 bytes but three characters, hence one
// asterisk. The last key can't be converted, so each of its five UTF-8 bytes gets an asterisk.
TEST(MaskedKeyTest, ShowsOnlyTheFirstAndLastCharacter) {
  const struct {
    std::string key, shown;
  } cases[] = {{"", ""},
               {"a", "*"},
               {"ab", "**"},
               {"abc", "a*c"},
               {"secret1234567x", "s************x"},
               {"\xC3\xA9t\xC3\xA9", "\xC3\xA9*\xC3\xA9"},  // one asterisk per character
               {"ab\xE4\xB8\xAD", "*****"}};                // not in the code page: all masked
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MaskedKey(c.key), c.shown);
  }
}

TEST_F(EditorFixture, StationConfirmationNamesEachKeyType) {
  const struct {
    const char* button;
    const char* line;
  } cases[] = {{form1::kStationOpenRadio, "[0] OPEN"},
               {form1::kStationWepRadio, "[1] WEP"},
               {form1::kStationWpaRadio, "[2] WPA/WPA2"}};
  view.SetText(form1::kStationSsidEdit, "home");
  view.SetText(form1::kStationKeyEdit, "abcdefgh");
  dialogs.default_answer = Answer::kNo;
  for (const auto& c : cases) {
    dialogs.shown.clear();
    view.SetChecked(c.button, true);
    editors.Image6Click();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text,
              std::string("Modify STA SSID, execute?\n    . SSID: home\n    . Type: ") + c.line +
                  "\n    . KEY: a******h");
  }
  EXPECT_EQ(tcp.connect_attempts, 0);
}

TEST_F(EditorFixture, ApWithKeyWritesKeyThenSsid) {
  view.SetText(form1::kApSsidEdit, "net");
  view.SetText(form1::kApKeyEdit, "k3y!k3y!");
  view.SetChecked(form1::kApWpaRadio, true);
  ScriptFileWrite();
  ScriptFileWrite();

  editors.Image5Click();

  ASSERT_EQ(tcp.connections.size(), 4u);
  for (const auto& c : tcp.connections) {
    EXPECT_EQ(c.host, kDeviceIp);
    EXPECT_EQ(c.port, 13577);
  }
  ExpectHeader(Written(0), 0x5F, "/local/ap_key.cfg", 8, FileChecksum(BytesOf("k3y!k3y!")), 60);
  EXPECT_EQ(Written(1), BytesOf("k3y!k3y!"));
  ExpectHeader(Written(2), 0x5F, "/local/ap_ssid.cfg", 3, 'n' + 'e' + 't', 60);
  EXPECT_EQ(Written(3), BytesOf("net"));
  // 1500 ms inside each write, 200 ms between the two files.
  EXPECT_EQ(loop.SleepDurations(), (std::vector<int>{1500, 200, 1500}));
  EXPECT_EQ(loop.sleeps[0].connections, 1u);
  EXPECT_EQ(loop.sleeps[1].connections, 2u);
  EXPECT_EQ(loop.sleeps[2].connections, 3u);

  EXPECT_EQ(log.lines, (std::vector<std::string>{"3", "8", "AP_KEY =", "AP_SSID =net"}));
  EXPECT_FALSE(LogMentions("k3y!"));
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].text, "AP SSID write complete,\n    . Manual Reboot to take effect!");
  EXPECT_EQ(dialogs.shown[1].title, "Information");
  EXPECT_EQ(dialogs.shown[1].icon, Icon::kInformation);
  EXPECT_FALSE(state.TransferInProgress);
}

TEST_F(EditorFixture, OpenApDeletesTheKeyFileInsteadOfWritingIt) {
  view.SetText(form1::kApSsidEdit, "open-net");
  view.SetText(form1::kApKeyEdit, "abc");
  ScriptStatusReply(0x5D);
  ScriptFileWrite();

  editors.Image5Click();

  ASSERT_EQ(tcp.connections.size(), 3u);
  ExpectDelete(Written(0), "/local/ap_key.cfg");
  ExpectHeader(Written(1), 0x5F, "/local/ap_ssid.cfg", 8, FileChecksum(BytesOf("open-net")), 60);
  EXPECT_EQ(Written(2), BytesOf("open-net"));
  EXPECT_EQ(loop.SleepDurations(), (std::vector<int>{200, 1500}));
  EXPECT_FALSE(LogMentions("AP_KEY"));
  EXPECT_EQ(dialogs.shown.back().text,
            "AP SSID write complete,\n    . Manual Reboot to take effect!");
}

TEST_F(EditorFixture, StationWepWritesKeyKeyTypeAndSsid) {
  view.SetText(form1::kStationSsidEdit, "Caf\xC3\xA9");  // the SSID goes out as 8-bit bytes
  view.SetText(form1::kStationKeyEdit, "wepkey123");
  view.SetChecked(form1::kStationWepRadio, true);
  for (int i = 0; i < 3; ++i) ScriptFileWrite();

  editors.Image6Click();

  ASSERT_EQ(tcp.connections.size(), 6u);
  ExpectHeader(Written(0), 0x5F, "/local/sta_key.cfg", 9, FileChecksum(BytesOf("wepkey123")), 60);
  EXPECT_EQ(Written(1), BytesOf("wepkey123"));
  ExpectHeader(Written(2), 0x5F, "/local/sta_keyT.cfg", 1, 1, 60);
  EXPECT_EQ(Written(3), (std::vector<uint8_t>{0x01}));
  ExpectHeader(Written(4), 0x5F, "/local/sta_ssid.cfg", 4, 'C' + 'a' + 'f' + 0xE9, 60);
  EXPECT_EQ(Written(5), (std::vector<uint8_t>{'C', 'a', 'f', 0xE9}));
  EXPECT_EQ(loop.SleepDurations(), (std::vector<int>{1500, 200, 1500, 200, 1500}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"4", "9", "STA_KEY =", "STA_KTYPE =1",
                                                 "STA_SSID =Caf\xC3\xA9"}));
  EXPECT_EQ(dialogs.shown.back().text,
            "STA SSID write complete,\n    . Manual Reboot to take effect!");
}

TEST_F(EditorFixture, OpenStationDeletesKeyAndStoresTypeZero) {
  view.SetText(form1::kStationSsidEdit, "home");
  view.SetText(form1::kStationKeyEdit, "");
  view.SetChecked(form1::kStationOpenRadio, true);
  ScriptStatusReply(0x5D);
  ScriptFileWrite();
  ScriptFileWrite();

  editors.Image6Click();

  ASSERT_EQ(tcp.connections.size(), 5u);
  ExpectDelete(Written(0), "/local/sta_key.cfg");
  ExpectHeader(Written(1), 0x5F, "/local/sta_keyT.cfg", 1, 0, 60);
  EXPECT_EQ(Written(2), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(Written(4), BytesOf("home"));
  EXPECT_EQ(loop.SleepDurations(), (std::vector<int>{200, 1500, 200, 1500}));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"4", "RX Size:6", "STA_KTYPE =0", "STA_SSID =home"}));
}

TEST_F(EditorFixture, WifiModeSendsItsValue) {
  const struct {
    const char* button;
    const char* name;
    uint8_t value;
  } cases[] = {{form1::kApModeRadio, "AP Mode", 2}, {form1::kStationModeRadio, "Station Mode", 0}};
  for (const auto& c : cases) {
    dialogs.shown.clear();
    tcp.connections.clear();
    view.SetChecked(c.button, true);
    ScriptStatusReply(0x30);
    editors.Image7Click();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].text,
              std::string("Modify Wi-Fi Mode, execute?\n    . Wi-Fi Mode: ") + c.name +
                  ".\n    . Device will Reboot immediately!");
    EXPECT_EQ(dialogs.shown[0].icon, Icon::kQuestion);
    ASSERT_EQ(tcp.connections.size(), 1u);
    EXPECT_EQ(Written(0), (std::vector<uint8_t>{0x5A, 0x35, 0x77, 0xA5, 0x30, c.value}));
    EXPECT_EQ(dialogs.shown[1].text, "Wi-Fi Mode write complete,\n    . Reboot complete.");
    EXPECT_EQ(dialogs.shown[1].icon, Icon::kInformation);
  }
}

TEST_F(EditorFixture, WifiModeWithoutAnswerStillReportsDone) {
  view.SetChecked(form1::kApModeRadio, true);
  tcp.ScriptSink();  // accepts, never answers: the exchange times out
  editors.Image7Click();
  EXPECT_TRUE(LogMentions("Wait RX Timeout!"));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Confirm", "Information"}));
}

}  // namespace
}  // namespace kvr::testing
