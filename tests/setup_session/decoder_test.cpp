// What the setup page does with each reply: the table by awaited command, link decoding, the
// editors and the firmware verdict.

#include <gmock/gmock.h>

#include "runtime/form1_controls.h"
#include "setup_page/session_texts.h"
#include "tests/setup_session/setup_fixture.h"

namespace kvr::testing {
namespace {

// Used wherever a reply must carry a status other than STATUS_ACK.
constexpr uint8_t kRefused = 0x15;

// One row is one call of the decoder: the command awaited beforehand, the reply fed in, and what
// must be left afterwards. A pending_after of 0 means the exchange is over; the unchanged command
// means it is still awaited.
struct TableRow {
  const char* name;
  uint8_t pending;
  Bytes reply;
  std::string panel;  // panel 0 of StatusBar2 afterwards ("" = untouched)
  uint8_t pending_after;
  Bytes resent;  // the request sent again at once, if any
};

class DecodeTableTest : public ExchangeTest, public ::testing::WithParamInterface<TableRow> {};

TEST_P(DecodeTableTest, ActsOnTheAwaitedCommand) {
  const TableRow& row = GetParam();
  // Set directly, without sending a request, so any connection seen afterwards was opened by the
  // decoder itself.
  state.PendingCommand = row.pending;
  ScriptSilent();  // a re-send finds a device that accepts and says nothing
  DecodeSetupReply(ctx, row.reply);
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), row.panel);
  EXPECT_EQ(state.PendingCommand, row.pending_after);
  if (row.resent.empty()) {
    // Counts attempts and not just connections, so even a failed try to send something would be
    // noticed.
    EXPECT_EQ(tcp.connect_attempts, 0);
  } else {
    ASSERT_EQ(tcp.connections.size(), 1u);
    EXPECT_EQ(tcp.connections[0].written, row.resent);
  }
  // Holds for every row; the two verify outcomes that do open a box have their own tests below.
  EXPECT_TRUE(dialogs.shown.empty());
}

// A reply with a valid header. Rows that need a broken one spell out their bytes instead.
Bytes Magic(uint8_t command, uint8_t status) {
  return StatusReplyBytes(command, status);
}

// The rows show four patterns. A refused locate, link or reboot is sent again at once and stays
// awaited, while a refused delete or reset stays awaited without being sent again. An accepted
// Wi-Fi mode or web key reply changes nothing here. A verify reply that is refused or names
// another command ends the wait without a message. A bad header is reported in the panel and
// leaves the awaited command as it was, so a proper reply can still be taken.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTableTest,
    ::testing::Values(
        TableRow{"NothingAwaited", 0, Magic(CMD_LOCATE, STATUS_ACK), "", 0, {}},
        TableRow{"LocateAccepted",
                 CMD_LOCATE,
                 Magic(CMD_LOCATE, STATUS_ACK),
                 "Set Locator done!",
                 0,
                 {}},
        TableRow{"LocateRefused",
                 CMD_LOCATE,
                 Magic(CMD_LOCATE, kRefused),
                 "",
                 CMD_LOCATE,
                 {0x5A, 0x35, 0x77, 0xA5, 0x1D}},
        TableRow{"LinkRefused",
                 CMD_LINK,
                 Magic(CMD_LINK, kRefused),
                 "",
                 CMD_LINK,
                 {0x5A, 0x35, 0x77, 0xA5, 0x21, 0x00, 0x00}},
        TableRow{"RebootAccepted",
                 CMD_REBOOT,
                 Magic(CMD_REBOOT, STATUS_ACK),
                 "M4 Reset Execute!",
                 0,
                 {}},
        TableRow{"RebootRefused",
                 CMD_REBOOT,
                 Magic(CMD_REBOOT, kRefused),
                 "",
                 CMD_REBOOT,
                 {0x5A, 0x35, 0x77, 0xA5, 0x2D}},
        TableRow{"DeleteAccepted",
                 CMD_DELETE_FILE,
                 Magic(CMD_DELETE_FILE, STATUS_ACK),
                 "Kill file in Flash Done!",
                 0,
                 {}},
        TableRow{"DeleteRefused",
                 CMD_DELETE_FILE,
                 Magic(CMD_DELETE_FILE, kRefused),
                 "",
                 CMD_DELETE_FILE,
                 {}},
        TableRow{"ResetAccepted",
                 CMD_RESET_DEFAULT,
                 Magic(CMD_RESET_DEFAULT, STATUS_ACK),
                 "Flash Config been kill!",
                 0,
                 {}},
        TableRow{"ResetRefused",
                 CMD_RESET_DEFAULT,
                 Magic(CMD_RESET_DEFAULT, kRefused),
                 "",
                 CMD_RESET_DEFAULT,
                 {}},
        TableRow{"WifiModeAccepted",
                 CMD_SET_WIFI_MODE,
                 Magic(CMD_SET_WIFI_MODE, STATUS_ACK),
                 "",
                 CMD_SET_WIFI_MODE,
                 {}},
        TableRow{"WebKeyAccepted",
                 CMD_SET_WEB_KEY,
                 Magic(CMD_SET_WEB_KEY, STATUS_ACK),
                 "",
                 CMD_SET_WEB_KEY,
                 {}},
        TableRow{"VerifyRefused",
                 CMD_VERIFY_IMAGE,
                 VerifyReplyBytes(0, CMD_VERIFY_IMAGE, kRefused),
                 "",
                 0,
                 {}},
        TableRow{"VerifyAcceptedForAnotherCommand",
                 CMD_VERIFY_IMAGE,
                 VerifyReplyBytes(0, CMD_REBOOT, STATUS_ACK),
                 "",
                 0,
                 {}},
        TableRow{"WrongMagic",
                 CMD_LOCATE,
                 Bytes{0x5A, 0x35, 0x77, 0xA6, CMD_LOCATE, STATUS_ACK},
                 "InValid Header package!",
                 CMD_LOCATE,
                 {}},
        TableRow{
            "TooShortForMagic", CMD_LINK, Bytes{0x5A}, "InValid Header package!", CMD_LINK, {}}),
    [](const ::testing::TestParamInfo<TableRow>& p) { return std::string(p.param.name); });

TEST_F(ExchangeTest, VerifyWithTheMatchingChecksumRebootsAfterTheBoxCloses) {
  state.ImageChecksum = 0x7'0000'1234ull;  // only the low 32 bits travel
  state.PendingCommand = CMD_VERIFY_IMAGE;
  // Scripted before the decoding starts, because the reboot exchange runs inside the
  // DecodeSetupReply call below.
  tcp.ScriptReply(StatusReplyBytes(CMD_REBOOT));
  // 99 is a value the callback cannot produce here, so the 0 expected below proves both that the
  // box was shown and that nothing had been sent by then.
  size_t connections_while_box_open = 99;
  dialogs.on_box = [&](const ScriptedDialogs::Shown&) {
    connections_while_box_open = tcp.connections.size();
  };
  DecodeSetupReply(ctx, VerifyReplyBytes(0x0000'1234));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const std::string text = "F/W update Complete! proccess F01_Reboot!";
  EXPECT_EQ(dialogs.shown[0].text, text);
  EXPECT_EQ(dialogs.shown[0].title, text);
  EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kOk);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kNone);
  EXPECT_EQ(connections_while_box_open, 0u);
  ASSERT_EQ(tcp.connections.size(), 1u);
  // The only request is the reboot: the four header bytes followed by its command, with no data.
  EXPECT_EQ(tcp.connections[0].written, (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x2D}));
  // The reboot's own reply was decoded before the verify's decoding ended.
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), "M4 Reset Execute!");
  EXPECT_EQ(state.PendingCommand, 0);
}

// The checksums differ by one, 0x1234 against 0x1235. The failure goes to both the panel and an
// error box, the wait ends, and no connection is tried, so a device with a bad image is not told
// to reboot.
TEST_F(ExchangeTest, VerifyWithAnotherChecksumReportsTheFailure) {
  state.ImageChecksum = 0x1234;
  state.PendingCommand = CMD_VERIFY_IMAGE;
  DecodeSetupReply(ctx, VerifyReplyBytes(0x1235));
  const std::string text = "Update F/W fail with Error! Please retry again.";
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), text);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text, text);
  EXPECT_EQ(dialogs.shown[0].title, text);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kError);
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_EQ(state.PendingCommand, 0);
}

// Link decoding through a whole showing of the page.
class LinkDecodingTest : public SetupPageTest {};

// Only the location and the access point's SSID are set here; the other values expected below are
// the defaults of LinkFields. The reply is followed from the labels through the page's state to
// the editors.
TEST_F(LinkDecodingTest, AcceptedLinkShowsTheDeviceAndFillsTheEditors) {
  LinkFields f;
  // The byte E9 has to come out as the character U+00E9 in both the label and the editor.
  f.location = "Caf\xE9 floor";  // 8-bit text from the device
  f.ap_ssid = std::string(31, 'A');
  OpenLinked(LinkReplyBytes(f));
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Zento kVR-M410");
  EXPECT_EQ(view.FontColor(form1::kDeviceLabel), kTeal);
  EXPECT_EQ(Panel(form1::kStatusBar1, 0), "Dev MAC: 02:5E:91:C3:6A:10");
  EXPECT_EQ(view.Text(form1::kLocationLabel), "Locate: Caf\u00E9 floor");
  EXPECT_EQ(view.FontColor(form1::kLocationLabel), kPurple);
  EXPECT_EQ(Panel(form1::kStatusBar2, 1), "FW: V01.07");
  EXPECT_EQ(view.Text(form1::kRssiLabel), "RSSI: -60dBm");
  EXPECT_TRUE(state().KnownModel);
  EXPECT_TRUE(state().DeviceReachable);
  EXPECT_TRUE(state().SettingsShown);
  EXPECT_EQ(state().PendingCommand, 0);

  EXPECT_EQ(view.Text(form1::kApSsidEdit), std::string(31, 'A'));
  EXPECT_TRUE(view.Checked(form1::kApWpaRadio));
  EXPECT_EQ(view.Text(form1::kStationSsidEdit), "HomeNet");
  EXPECT_TRUE(view.Checked(form1::kStationWpaRadio));
  EXPECT_EQ(view.Text(form1::kLocationEdit), "Caf\u00E9 floor");
  EXPECT_EQ(view.Text(form1::kModbusPortEdit), "502");
  EXPECT_TRUE(view.Checked(form1::kStationModeRadio));
  EXPECT_TRUE(view.Checked(form1::kStaticIpCheck));
  EXPECT_EQ(view.Text(form1::kStaticIpEdit), "192.168.1.50");
  EXPECT_EQ(view.Text(form1::kStaticMaskEdit), "255.255.0.0");
  EXPECT_EQ(view.Text(form1::kStaticGatewayEdit), "192.168.1.1");
  EXPECT_TRUE(view.Enabled(form1::kStaticMaskEdit));
  EXPECT_TRUE(view.Enabled(form1::kStaticIpCaption));
  // Keys go nowhere on the page, nor to the log.
  EXPECT_EQ(view.Text(form1::kApKeyEdit), "");
  EXPECT_EQ(view.Text(form1::kStationKeyEdit), "");
  // Both keys of the reply, "apsecret1" and "stasecret1", contain this word, so one search covers
  // them.
  for (const auto& line : log.lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  // The keys are still taken from the reply: they are kept in the settings while their editors
  // stay empty.
  EXPECT_EQ(state().DeviceSettings.ap_key, "apsecret1");
  EXPECT_EQ(state().DeviceSettings.sta_key, "stasecret1");
}

// The first four values go into the link reply; the three names are the radios that must be
// checked after it.
struct EditorCase {
  const char* name;
  uint8_t ap_key_type, sta_key_type, wifi_mode;
  bool static_ip;
  const char* ap_radio;
  const char* sta_radio;
  const char* mode_radio;
};

class EditorFillTest : public SetupPageTest, public ::testing::WithParamInterface<EditorCase> {};

TEST_P(EditorFillTest, ChoicesFollowTheReply) {
  const EditorCase& c = GetParam();
  // Everything is filled in beforehand, to tell a control the reply clears from one it leaves
  // alone. The check box is set for the same reason: a reply without a static address must not
  // clear it.
  view.SetText(form1::kApKeyEdit, "typed ap key");
  view.SetText(form1::kStationKeyEdit, "typed sta key");
  view.SetChecked(form1::kStaticIpCheck, true);
  view.SetText(form1::kStaticIpEdit, "10.0.0.9");
  LinkFields f;
  f.ap_key_type = c.ap_key_type;
  f.sta_key_type = c.sta_key_type;
  f.wifi_mode = c.wifi_mode;
  f.static_ip = c.static_ip;
  OpenLinked(LinkReplyBytes(f));
  EXPECT_TRUE(view.Checked(c.ap_radio));
  EXPECT_TRUE(view.Checked(c.sta_radio));
  EXPECT_TRUE(view.Checked(c.mode_radio));
  // A typed key survives the reply unless the network is open: key type 0 empties its editor, and
  // any other type leaves the text in place.
  EXPECT_EQ(view.Text(form1::kApKeyEdit), c.ap_key_type == 0 ? "" : "typed ap key");
  EXPECT_EQ(view.Text(form1::kStationKeyEdit), c.sta_key_type == 0 ? "" : "typed sta key");
  // The captions follow the edits, so all six controls are enabled or disabled together.
  for (const char* control :
       {form1::kStaticIpCaption, form1::kStaticMaskCaption, form1::kStaticGatewayCaption,
        form1::kStaticIpEdit, form1::kStaticMaskEdit, form1::kStaticGatewayEdit}) {
    EXPECT_EQ(view.Enabled(control), c.static_ip) << control;
  }
  if (!c.static_ip) {
    EXPECT_EQ(view.Text(form1::kStaticIpEdit), "");
    EXPECT_EQ(view.Text(form1::kStaticMaskEdit), "255.255.255.0");
    EXPECT_EQ(view.Text(form1::kStaticGatewayEdit), "");
    EXPECT_TRUE(view.Checked(form1::kStaticIpCheck));  // the check box keeps its state
  }
}

// The odd values pin down the fallbacks. For the access point, key types 3 and 1 both select WPA.
// For the station, 0 is open, 1 is WEP and 7 falls to WPA. Mode 0 is station, while 1 and 0xFF
// both select the access point.
INSTANTIATE_TEST_SUITE_P(
    Choices, EditorFillTest,
    ::testing::Values(EditorCase{"OpenOpenStationNoStatic", 0, 0, 0, false, form1::kApOpenRadio,
                                 form1::kStationOpenRadio, form1::kStationModeRadio},
                      EditorCase{"WpaWepAccessPoint", 3, 1, 1, true, form1::kApWpaRadio,
                                 form1::kStationWepRadio, form1::kApModeRadio},
                      EditorCase{"WpaWpaAnyModeByte", 1, 7, 0xFF, false, form1::kApWpaRadio,
                                 form1::kStationWpaRadio, form1::kApModeRadio}),
    [](const ::testing::TestParamInfo<EditorCase>& p) { return std::string(p.param.name); });

// The editors are filled once per showing. A later link in the same showing updates the labels,
// the panels and DeviceSettings, but not what stands in the editors, so the SSID ends up as
// "Other" in the settings and as the typed text on the page.
TEST_F(LinkDecodingTest, SecondLinkKeepsWhatTheUserTyped) {
  OpenLinked();
  view.SetText(form1::kApSsidEdit, "typed by user");
  LinkFields f;
  f.type = 0xD0;
  f.location = "Moved";
  f.mac = {0x02, 0x5E, 0x91, 0xC3, 0x70, 0x01};
  f.fw_major = 0x0A;
  f.fw_minor = 0x0F;
  f.ap_ssid = "Other";
  tcp.Script(FakePeer{});              // the locate gets no answer...
  tcp.ScriptReply(LinkReplyBytes(f));  // ...so the session links again 200 ms later
  page.Image3Click();
  // Has to cover the time-out of the unanswered locate as well as the 200 ms before the new link.
  loop.RunFor(1000);
  // The first link, the locate and the second link.
  ASSERT_EQ(Connections(), 3u);
  EXPECT_EQ(view.Text(form1::kApSsidEdit), "typed by user");
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "HXN-720 Power Node");
  EXPECT_EQ(view.Text(form1::kLocationLabel), "Locate: Moved");
  EXPECT_EQ(Panel(form1::kStatusBar1, 0), "Dev MAC: 02:5E:91:C3:70:01");
  // Both version numbers are shown as two hexadecimal digits: 0x0A and 0x0F give "0A.0F".
  EXPECT_EQ(Panel(form1::kStatusBar2, 1), "FW: V0A.0F");
  EXPECT_EQ(state().DeviceSettings.ap_ssid, "Other");
}

// The model is taken before the address is compared, so a reply from another address still
// replaces the device's name, KnownModel and the MAC panel. Everything after the address is
// ignored: location, firmware version, editors and stored settings keep the values of the first
// link.
TEST_F(LinkDecodingTest, LinkFromAnotherAddressChangesOnlyTheDeviceName) {
  OpenLinked();
  view.SetText(form1::kApSsidEdit, "kept");
  // Read before the second reply, as the values that must still be shown after it.
  const std::string label5 = view.Text(form1::kLocationLabel);
  const std::string fw = Panel(form1::kStatusBar2, 1);
  LinkFields f;
  f.address = {192, 168, 1, 17};
  f.type = 0xB6;
  f.location = "Elsewhere";
  f.static_ip = false;
  // A time-out re-link brings the foreign reply.
  tcp.Script(FakePeer{});
  tcp.ScriptReply(LinkReplyBytes(f));
  page.Image3Click();
  loop.RunFor(4000);
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Unknow Device??");
  EXPECT_EQ(view.FontColor(form1::kDeviceLabel), kTeal);
  EXPECT_EQ(Panel(form1::kStatusBar1, 0), "Get Device Linked!!");
  EXPECT_FALSE(state().KnownModel);
  EXPECT_EQ(state().PendingCommand, 0);
  EXPECT_EQ(view.Text(form1::kLocationLabel), label5);
  EXPECT_EQ(Panel(form1::kStatusBar2, 1), fw);
  EXPECT_EQ(view.Text(form1::kApSsidEdit), "kept");
  EXPECT_EQ(state().DeviceSettings.location, "Lab 3");
  EXPECT_TRUE(view.Checked(form1::kStaticIpCheck));
}

TEST_F(LinkDecodingTest, ShortAcceptedLinkShowsItsModelAndEndsAtTheAddress) {
  // A known model linked first, then the page opens on a device whose reply is cut after its
  // status: the previous device's model, MAC and firmware path must not stay.
  OpenLinked();
  ASSERT_TRUE(state().KnownModel);
  ASSERT_THAT(Panel(form1::kStatusBar1, 0), ::testing::StartsWith("Dev MAC: "));
  page.FormClose();
  // Put back to its bare text, so that a value written by the short reply would show.
  view.SetText(form1::kRssiLabel, "RSSI:");
  // The reply carries an accepted status but no device record, so there is neither a model nor an
  // address to read from it.
  OpenLinked(StatusReplyBytes(CMD_LINK));
  EXPECT_EQ(view.Text(form1::kDeviceLabel), "Unknow Device??");
  EXPECT_EQ(view.FontColor(form1::kDeviceLabel), kTeal);
  EXPECT_EQ(Panel(form1::kStatusBar1, 0), "Get Device Linked!!");
  EXPECT_FALSE(state().KnownModel);
  // Address 0.0.0.0 is not TargetIp: nothing after the model is touched.
  EXPECT_EQ(Panel(form1::kStatusBar2, 0), "Local IP: 192.168.1.5");
  EXPECT_EQ(view.Text(form1::kLocationLabel), "");
  EXPECT_FALSE(state().SettingsShown);
  EXPECT_EQ(view.Text(form1::kRssiLabel), "RSSI:");
  EXPECT_EQ(state().PendingCommand, 0);
  EXPECT_EQ(Connections(), 2u);  // nothing further is scheduled
  // Ten seconds more on the loop, to show that no delayed retry or further link was waiting.
  loop.RunFor(10000);
  EXPECT_EQ(Connections(), 2u);
}

TEST_F(LinkDecodingTest, RecordCutAfterTheAddressTakesNoFieldButTheModel) {
  const Bytes whole = LinkReplyBytes();
  // At 17 bytes the address is still whole: the reply is reported as incomplete, not passed over
  // as coming from another device. 195 is a single byte short of the full 196, so the length is
  // checked exactly and not field by field.
  for (size_t length : {size_t{17}, size_t{100}, size_t{195}}) {
    SCOPED_TRACE(length);
    // Each length gets its own showing, with the SSID and signal texts reset, so nothing from the
    // previous pass can satisfy the checks.
    page.FormClose();
    view.SetText(form1::kApSsidEdit, "");
    view.SetText(form1::kRssiLabel, "RSSI:");
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    // Byte 6 holds the model, which is read even from a cut record; a known one shows that
    // KnownModel follows it too.
    cut[6] = 0xF0;  // "Brava Controller", a known model
    OpenLinked(cut);
    EXPECT_EQ(view.Text(form1::kDeviceLabel), "Brava Controller");
    EXPECT_TRUE(state().KnownModel);
    EXPECT_EQ(Panel(form1::kStatusBar1, 0), "Get Device Linked!!");
    EXPECT_EQ(Panel(form1::kStatusBar2, 0),
              "Link reply incomplete (" + std::to_string(length) + " of 196 bytes), not used.");
    EXPECT_EQ(view.Text(form1::kLocationLabel), "");
    EXPECT_EQ(view.Text(form1::kApSsidEdit), "");
    EXPECT_EQ(view.Text(form1::kRssiLabel), "RSSI:");
    EXPECT_FALSE(state().SettingsShown);
    EXPECT_EQ(state().PendingCommand, 0);
  }
}

// The two bytes form a signed 16-bit number, high byte first: FF FF is -1 and 80 00 is -32768.
// Zero counts as no reading, so the label keeps the -42 put there beforehand.
TEST_F(LinkDecodingTest, SignalStrengthIsShownOrLeftAsItWas) {
  struct Case {
    uint8_t hi, lo;
    std::string shown;
  };
  for (const Case& c : {Case{0x00, 0x00, "RSSI: -42dBm"}, Case{0xFF, 0xFF, "RSSI: -1dBm"},
                        Case{0x80, 0x00, "RSSI: -32768dBm"}}) {
    view.SetText(form1::kRssiLabel, "RSSI: -42dBm");
    LinkFields f;
    f.rssi_hi = c.hi;
    f.rssi_lo = c.lo;
    // The reply is scripted before the page opens, since opening it is what sends the link
    // request.
    tcp.ScriptReply(LinkReplyBytes(f));
    page.FormClose();
    OpenPage();
    EXPECT_EQ(view.Text(form1::kRssiLabel), c.shown);
  }
}

// Text that fills its field has no zero byte to end it, so the reader must stop at the field's
// width. The location takes bytes 40 to 70, 31 in all, and a search for a terminator would run on
// into the X's.
TEST_F(LinkDecodingTest, FullWidthLocationIsTakenWithoutWhatFollows) {
  LinkFields f;
  Bytes reply = LinkReplyBytes(f);
  std::fill(reply.begin() + 40, reply.begin() + 71, 'L');
  std::fill(reply.begin() + 71, reply.begin() + 80, 'X');  // unread bytes right after the field
  // The same for the access point's key: 14 bytes, 113 to 126, with the 'Y' at 127 already outside
  // it.
  std::fill(reply.begin() + 113, reply.begin() + 127, 'k');
  reply[127] = 'Y';
  OpenLinked(reply);
  EXPECT_EQ(view.Text(form1::kLocationLabel), "Locate: " + std::string(31, 'L'));
  EXPECT_EQ(view.Text(form1::kLocationEdit), std::string(31, 'L'));
  EXPECT_EQ(state().DeviceSettings.ap_key, std::string(14, 'k'));
}

}  // namespace
}  // namespace kvr::testing
