// What every editor shares: the answer No, an unreachable device, a page held by a transfer, and a
// transfer that fails half-way.

#include <functional>
#include <string>

#include "runtime/form1_controls.h"
#include "setup_page/file_transfer.h"
#include "tests/setup_editors/editor_fixture.h"

namespace kvr::testing {
namespace {

// One row of the table that the shared tests run over. The name becomes part of the test's name,
// so it must be unique and hold no spaces or punctuation.
struct EditorCase {
  const char* name;
  // Fills the editor's fields with accepted input.
  std::function<void(FakeFormView&)> fill;
  std::function<void(SetupEditors&)> click;
};

const EditorCase kEditors[] = {
    {"AccessPoint",
     [](FakeFormView& v) {
       v.SetText(form1::kApSsidEdit, "net");
       v.SetText(form1::kApKeyEdit, "topsecret");
       v.SetChecked(form1::kApWpaRadio, true);
     },
     [](SetupEditors& e) { e.Image5Click(); }},
    {"Station",
     [](FakeFormView& v) {
       v.SetText(form1::kStationSsidEdit, "net");
       v.SetText(form1::kStationKeyEdit, "topsecret");
       v.SetChecked(form1::kStationWpaRadio, true);
     },
     [](SetupEditors& e) { e.Image6Click(); }},
    {"WifiMode", [](FakeFormView& v) { v.SetChecked(form1::kApModeRadio, true); },
     [](SetupEditors& e) { e.Image7Click(); }},
    {"WebKey", [](FakeFormView& v) { v.SetText(form1::kWebKeyEdit, "tops"); },
     [](SetupEditors& e) { e.Image8Click(); }},
    {"Location", [](FakeFormView& v) { v.SetText(form1::kLocationEdit, "Hall"); },
     [](SetupEditors& e) { e.Image9Click(); }},
    {"StaticAddress",
     [](FakeFormView& v) {
       v.SetChecked(form1::kStaticIpCheck, true);
       v.SetText(form1::kStaticIpEdit, "10.0.0.2");
       v.SetText(form1::kStaticMaskEdit, "255.0.0.0");
       v.SetText(form1::kStaticGatewayEdit, "10.0.0.1");
     },
     [](SetupEditors& e) { e.Image2Click(); }},
    {"StaticAddressDelete", [](FakeFormView& v) { v.SetChecked(form1::kStaticIpCheck, false); },
     [](SetupEditors& e) { e.Image2Click(); }},
    {"ModbusPort", [](FakeFormView& v) { v.SetText(form1::kModbusPortEdit, "502"); },
     [](SetupEditors& e) { e.Image1Click(); }},
    {"Firmware", [](FakeFormView&) {}, [](SetupEditors& e) { e.Image4Click(); }},
};

// Each row gets a freshly constructed fixture, so flags and scripts left by one editor cannot leak
// into the next.
class EveryEditor : public EditorFixture, public ::testing::WithParamInterface<EditorCase> {};

TEST_P(EveryEditor, NoSendsNothingAndShowsNothingMore) {
  GetParam().fill(view);
  dialogs.default_answer = Answer::kNo;
  GetParam().click(editors);
  // Exactly one box means that the confirmation was the last thing to happen: neither an error nor
  // a done box followed the No.
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Confirm");
  EXPECT_EQ(dialogs.shown[0].buttons, Buttons::kYesNo);
  EXPECT_EQ(dialogs.shown[0].icon, Icon::kQuestion);
  EXPECT_EQ(tcp.connect_attempts, 0);
  // Not even a file dialog opens, so the question comes ahead of any choice of file.
  EXPECT_EQ(dialogs.file_dialogs, 0);
  EXPECT_EQ(loop.slept_ms(), 0);
}

TEST_P(EveryEditor, UnreachableDeviceIsReportedAfterTheConfirmation) {
  GetParam().fill(view);
  state.DeviceReachable = false;
  GetParam().click(editors);
  // Box 0 is the confirmation, answered Yes by default, and box 1 is the error. The count fixes
  // that order and shows that nothing follows the error.
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].text, std::string(kNotReachableText));
  EXPECT_EQ(dialogs.shown[1].title, std::string(kNotReachableTitle));
  EXPECT_EQ(dialogs.shown[1].buttons, Buttons::kOk);
  EXPECT_EQ(dialogs.shown[1].icon, Icon::kError);
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_EQ(dialogs.file_dialogs, 0);
}

TEST_P(EveryEditor, RefusedWhileATransferHoldsThePage) {
  GetParam().fill(view);
  state.TransferInProgress = true;
  GetParam().click(editors);
  // The only box is the busy one, so this check comes before the confirmation, unlike the one for
  // an unreachable device.
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text, std::string(kBusyText));
  EXPECT_EQ(dialogs.shown[0].title, std::string(kBusyTitle));
  EXPECT_EQ(tcp.connect_attempts, 0);
  // The flag belongs to whoever set it, so a refused click must not clear it on the way out.
  EXPECT_TRUE(state.TransferInProgress);
}

TEST_P(EveryEditor, RefusedInsideAnotherExchange) {
  // A click handled while an exchange waits for its reply finds the client connected.
  GetParam().fill(view);
  // TransferInProgress stays false here, which shows that an open connection alone is enough to
  // refuse the click.
  state.ConnectionOpen = true;
  GetParam().click(editors);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, std::string(kBusyTitle));
  EXPECT_EQ(tcp.connect_attempts, 0);
}

INSTANTIATE_TEST_SUITE_P(Editors, EveryEditor, ::testing::ValuesIn(kEditors),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EditorFixture, WifiModeDoneBoxIsNotShownWhenNothingWasSent) {
  view.SetChecked(form1::kApModeRadio, true);
  state.DeviceReachable = false;
  editors.Image7Click();
  for (const auto& box : dialogs.shown) EXPECT_NE(box.title, "Information");
}

TEST_F(EditorFixture, FailedDataConnectionEndsTheEditor) {
  view.SetText(form1::kApSsidEdit, "net");
  view.SetText(form1::kApKeyEdit, "topsecret");
  view.SetChecked(form1::kApWpaRadio, true);
  tcp.ScriptSink();  // the key's header goes out; its data connection is refused

  EXPECT_THROW(editors.Image5Click(), TransferError);

  // The SSID is never written and no done box claims success.
  EXPECT_EQ(tcp.connect_attempts, 2);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Confirm"}));
  EXPECT_FALSE(LogMentions("AP_SSID"));
  EXPECT_FALSE(state.TransferInProgress);
  EXPECT_FALSE(state.ConnectionOpen);
}

TEST_F(EditorFixture, SendFailureHalfWayStopsTheTransfer) {
  view.SetText(form1::kLocationEdit, "Hall");
  tcp.ScriptSink();
  FakePeer broken;
  broken.write_fails = true;
  tcp.Script(broken);

  try {
    editors.Image9Click();
    FAIL() << "the failed send must end the action";
  } catch (const TransferError& e) {
    EXPECT_NE(std::string(e.what()).find("Connection reset"), std::string::npos);
  }
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Confirm"}));
  EXPECT_FALSE(LogMentions("Location ="));
  EXPECT_FALSE(state.TransferInProgress);
}

TEST_F(EditorFixture, TransfersHoldThePageUntilTheEditorEnds) {
  view.SetText(form1::kStationSsidEdit, "net");
  view.SetText(form1::kStationKeyEdit, "topsecret");
  for (int i = 0; i < 3; ++i) ScriptFileWrite();
  editors.Image6Click();
  ASSERT_EQ(loop.sleeps.size(), 5u);
  // The 200 ms pauses between files are inside the hold too.
  for (const auto& s : loop.sleeps) EXPECT_TRUE(s.transfer_held);
  EXPECT_FALSE(state.TransferInProgress);
}

TEST_F(EditorFixture, EditorsPauseAsThePagesTableSays) {
  ctx.pauses.file_write_ms = 7;
  ctx.pauses.between_files_ms = 3;
  view.SetText(form1::kStationSsidEdit, "net");
  view.SetText(form1::kStationKeyEdit, "topsecret");
  for (int i = 0; i < 3; ++i) ScriptFileWrite();
  editors.Image6Click();
  // Key, key type, SSID: each file's own pause, the between-files pause between two of them.
  EXPECT_EQ(loop.SleepDurations(), (std::vector<int>{7, 3, 7, 3, 7}));
  EXPECT_EQ(tcp.connections.size(), 6u);
}

// WriteDeviceFile holds the page even when called on its own, so an editor holding it across
// several files nests the two. If the inner release cleared the flag, the page would be free
// during the pauses between files.
TEST_F(EditorFixture, NestedHoldsReleaseOnlyAtTheOutermost) {
  {
    TransferHold outer(state);
    { TransferHold inner(state); }
    EXPECT_TRUE(state.TransferInProgress);
  }
  EXPECT_FALSE(state.TransferInProgress);
}

}  // namespace
}  // namespace kvr::testing
