// The settings editors and the firmware update on the real Qt loop and TCP client against kvr-sim
// on loopback: the exact file bytes land in the simulator's flash, deletions remove them, and after
// a reboot the next link reply fills the editors with them. Addresses 127.0.4.10 and up.
// The operations' pauses are scaled down to a tenth (the simulator needs none of them); one
// firmware update runs at the device's own timings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/operations.h"
#include "runtime/event_loop_qt.h"
#include "runtime/form1_controls.h"
#include "runtime/network_probe.h"
#include "runtime/tcp_client_qt.h"
#include "setup_page/setup_page.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/memory_log.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/sim_process.h"

namespace kvr::testing {
namespace {

using Bytes8 = std::vector<uint8_t>;

// Copies the characters as they are, with no terminator: the files are expected in flash without a
// trailing zero byte.
Bytes8 BytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

// Finds no MAC for any address. ResolveAll still returns one entry per address asked for, so the
// result lines up with the request.
class NoArp : public ArpResolver {
 public:
  MacBytes Resolve(uint32_t, uint32_t) override { return kMacNotFound; }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<MacBytes>(d.size(), kMacNotFound);
  }
};

// Resumes one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A tenth of the device's pauses: enough for the simulator to have taken a file's header before
// its data comes, and the image before the verify request.
constexpr OperationPauses kScaledPauses{
    .file_write_ms = kOperationPauses.file_write_ms / 10,
    .between_files_ms = kOperationPauses.between_files_ms / 10,
    .known_model_image_ms = kOperationPauses.known_model_image_ms / 10,
    .other_model_image_ms = kOperationPauses.other_model_image_ms / 10,
    .before_verify_ms = kOperationPauses.before_verify_ms / 10,
};

// Runs one page against one simulator process. Start launches the simulator and shows the page;
// the tests then set controls in the fake view, call the page's click handlers directly and judge
// the result by the simulator's flash, journal and output as well as by the scripted dialogs. The
// simulator runs by itself, so its state is polled with a time limit.
class EditorsOnSim : public ::testing::Test {
 protected:
  // The pauses come in through the constructor because page_ is built with them as a member,
  // before any test body runs. The default lets the test framework construct the fixture without
  // arguments.
  explicit EditorsOnSim(const OperationPauses& pauses = kScaledPauses) : pauses_(pauses) {}

  void Start(const std::string& address, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--reboot-ms", "300"});
    sim_ = std::make_unique<SimProcess>(address, args);
    ASSERT_TRUE(sim_->Started()) << sim_->Output();
    // The page learns its target only from the session, so the address has to be there before the
    // page is created and shown.
    session_.SelectedDeviceIp = address;
    page_.FormCreate();
    ShowPage();
  }
  // Shows the page and waits for the link reply to fill the editors.
  void ShowPage() {
    page_.FormActivate();
    // The reply arrives through the Qt loop, so events have to be processed here; a plain sleep
    // would never let it in.
    loop_.ProcessEventsFor(5000, [this] { return page_.state().SettingsShown; });
    ASSERT_TRUE(page_.state().SettingsShown) << sim_->Output();
  }
  // Waits for the simulator to come back from a reboot it has begun or is about to begin.
  void WaitForReboot(size_t reboots_before) {
    // The output only grows, so an earlier "rebooted" stays in it and a plain search would succeed
    // at once. Callers take the count before they trigger the reboot: with 0 before, this waits up
    // to 5 seconds for the count to reach 1.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Count(sim_->Output(), "rebooted") <= reboots_before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(Count(sim_->Output(), "rebooted"), reboots_before) << sim_->Output();
  }
  // SettingsShown does not carry over from the previous showing, so ShowPage really waits for a
  // new reply here, and the editors are filled again from it.
  void ReopenPage() {
    page_.FormClose();
    ShowPage();
  }
  // The simulator stores a file once it has seen the data connection close, a moment after the
  // editor has moved on: wait (bounded) for the expected state before judging it.
  void ExpectFlash(const std::string& path, const Bytes8& expected) const {
    SCOPED_TRACE(path);
    // A time-out is not reported here: the file is read again below, so that the assertions tell a
    // missing file from one with other bytes.
    WaitFor([&] { return sim_->FlashFile(path) == expected; });
    const auto stored = sim_->FlashFile(path);
    ASSERT_TRUE(stored.has_value()) << sim_->Journal();
    // Compared as a whole and printed only up to 400 characters, because one caller passes a
    // firmware image of 2 MiB.
    EXPECT_TRUE(*stored == expected) << ::testing::PrintToString(*stored).substr(0, 400);
  }
  // The argument is the state to wait for, the result is the state found.
  // EXPECT_FALSE(InFlash(path, false)) therefore gives a deletion up to 3 seconds and fails if the
  // file is still there. A file that never existed passes at once, so tests first make sure it was
  // present.
  bool InFlash(const std::string& path, bool expected) const {
    WaitFor([&] { return sim_->FlashFile(path).has_value() == expected; });
    return sim_->FlashFile(path).has_value();
  }
  // Polls every 10 ms for at most 3 seconds and returns nothing, so each caller checks the state
  // again itself. The Qt loop does not run meanwhile.
  template <typename Predicate>
  static void WaitFor(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& b : dialogs_.shown) out.push_back(b.title);
    return out;
  }
  // Icon and title are checked separately, so a box titled "Error" is caught even when it carries
  // another icon.
  void ExpectNoErrorBoxes() const {
    for (const auto& b : dialogs_.shown) {
      EXPECT_NE(b.icon, Icon::kError) << b.title << ": " << b.text;
      EXPECT_NE(b.title, "Error") << b.text;
    }
  }

  // Empty until Start. Declared first and so destroyed last: the page and its TCP client are gone
  // before the simulator is.
  std::unique_ptr<SimProcess> sim_;
  SessionState session_;
  EventLoopQt loop_;
  TcpClientQt tcp_{loop_};
  ScriptedDialogs dialogs_;
  FakeFormView view_;
  MemoryLog log_;
  NoArp arp_;
  OperationPauses pauses_;
  // Built from the members above, so it must stay below them: members are initialised in the order
  // of declaration. In reverse, it is also destroyed before the objects it was given.
  SetupPage page_{session_, SetupPage::Ports{loop_, tcp_, dialogs_, view_, log_, arp_}, pauses_};
};

TEST_F(EditorsOnSim, EveryEditorWritesItsFileAndTheNextLinkShowsIt) {
  Start("127.0.4.10");
  view_.AddRadioGroup({form1::kApOpenRadio, form1::kApWpaRadio});
  view_.AddRadioGroup({form1::kStationOpenRadio, form1::kStationWepRadio, form1::kStationWpaRadio});
  view_.AddRadioGroup({form1::kApModeRadio, form1::kStationModeRadio});

  // The view holds UTF-8, the file one byte per character: the two bytes C3 A9 become the single
  // E9, so eight bytes typed are seven in flash.
  view_.SetText(form1::kApSsidEdit, "Caf\xC3\xA9-AP");
  view_.SetText(form1::kApKeyEdit, "k3y!k3y!");
  view_.SetChecked(form1::kApWpaRadio, true);
  page_.Image5Click();
  ExpectFlash("/local/ap_key.cfg", BytesOf("k3y!k3y!"));
  ExpectFlash("/local/ap_ssid.cfg", (Bytes8{'C', 'a', 'f', 0xE9, '-', 'A', 'P'}));

  view_.SetText(form1::kStationSsidEdit, "HomeNet");
  view_.SetText(form1::kStationKeyEdit, "wepkey123");
  view_.SetChecked(form1::kStationWepRadio, true);
  page_.Image6Click();
  ExpectFlash("/local/sta_key.cfg", BytesOf("wepkey123"));
  // The key type is a file of one byte: 1 for WEP here, 0 for an open network in the deletion test
  // below.
  ExpectFlash("/local/sta_keyT.cfg", (Bytes8{0x01}));
  ExpectFlash("/local/sta_ssid.cfg", BytesOf("HomeNet"));

  view_.SetText(form1::kLocationEdit, "Lab bench 3");
  page_.Image9Click();
  ExpectFlash("/local/locate.cfg", BytesOf("Lab bench 3"));

  view_.SetChecked(form1::kStaticIpCheck, true);
  view_.SetText(form1::kStaticIpEdit, "010.0.4.20");
  view_.SetText(form1::kStaticMaskEdit, "255.255.255.0");
  view_.SetText(form1::kStaticGatewayEdit, "10.0.4.1");
  page_.Image2Click();
  ExpectFlash("/local/sta_ip.cfg",
              (Bytes8{0x0A, 0x00, 0x04, 0x14, 0xFF, 0xFF, 0xFF, 0x00, 0x0A, 0x00, 0x04, 0x01}));

  view_.SetText(form1::kModbusPortEdit, "1502");
  page_.Image1Click();
  // High byte first: 1502 = 5 * 256 + 222, which is 05 DE.
  ExpectFlash("/local/mbport.cfg", (Bytes8{0x05, 0xDE}));

  // Checked in the journal instead of the flash; the 03 in the expected line is the length of
  // "abc".
  view_.SetText(form1::kWebKeyEdit, "abc");
  page_.Image8Click();
  // The device's journal keeps a key's length, never its bytes.
  EXPECT_TRUE(sim_->WaitForJournal("5A 35 77 A5 32 03 (3 bytes of a key, not shown) # web key"))
      << sim_->Journal();

  ExpectNoErrorBoxes();
  // One box for each of the six editors used so far: access point, station, location, static IP,
  // Modbus port and web key.
  EXPECT_EQ(Count(::testing::PrintToString(Titles()), "Information"), 6u);
  for (const auto& line : log_.lines) {
    EXPECT_EQ(line.find("k3y!"), std::string::npos) << line;
    EXPECT_EQ(line.find("wepkey"), std::string::npos) << line;
  }

  // The mode change makes the device reboot by itself; it comes back with the files in use.
  const size_t reboots = Count(sim_->Output(), "rebooted");
  // The count above is taken before this click, since the reboot may be over by the time the
  // handler returns.
  view_.SetChecked(form1::kApModeRadio, true);
  page_.Image7Click();
  EXPECT_EQ(dialogs_.shown.back().text, "Wi-Fi Mode write complete,\n    . Reboot complete.");
  WaitForReboot(reboots);
  // Emptied, and the radios below set to the opposite choice, so that the values checked after
  // reopening can only have come from the device's reply.
  for (const char* edit :
       {form1::kApSsidEdit, form1::kStationSsidEdit, form1::kLocationEdit, form1::kModbusPortEdit,
        form1::kStaticIpEdit, form1::kStaticGatewayEdit}) {
    view_.SetText(edit, "");
  }
  view_.SetChecked(form1::kApOpenRadio, true);
  view_.SetChecked(form1::kStationWpaRadio, true);
  view_.SetChecked(form1::kStationModeRadio, true);
  ReopenPage();

  EXPECT_EQ(view_.Text(form1::kApSsidEdit), "Caf\xC3\xA9-AP");
  EXPECT_TRUE(view_.Checked(form1::kApWpaRadio));
  EXPECT_EQ(view_.Text(form1::kStationSsidEdit), "HomeNet");
  EXPECT_TRUE(view_.Checked(form1::kStationWepRadio));
  EXPECT_EQ(view_.Text(form1::kLocationEdit), "Lab bench 3");
  EXPECT_EQ(view_.Text(form1::kModbusPortEdit), "1502");
  EXPECT_TRUE(view_.Checked(form1::kApModeRadio));
  EXPECT_TRUE(view_.Checked(form1::kStaticIpCheck));
  EXPECT_EQ(view_.Text(form1::kStaticIpEdit), "10.0.4.20");
  EXPECT_EQ(view_.Text(form1::kStaticMaskEdit), "255.255.255.0");
  EXPECT_EQ(view_.Text(form1::kStaticGatewayEdit), "10.0.4.1");
}

TEST_F(EditorsOnSim, DeletionsRemoveTheFilesAndSurviveAReboot) {
  Start("127.0.4.11", {"--ap-key", "oldkey12", "--sta-key", "stakey12", "--sta-key-type", "2",
                       "--static-ip", "192.168.1.9,255.255.255.0,192.168.1.1"});
  view_.AddRadioGroup({form1::kApOpenRadio, form1::kApWpaRadio});
  view_.AddRadioGroup({form1::kStationOpenRadio, form1::kStationWepRadio, form1::kStationWpaRadio});
  // Without these two files in place at the start, the checks for their deletion would pass with
  // nothing deleted.
  ASSERT_TRUE(InFlash("/local/ap_key.cfg", true));
  ASSERT_TRUE(InFlash("/local/sta_ip.cfg", true));
  EXPECT_TRUE(view_.Checked(form1::kApWpaRadio));
  EXPECT_TRUE(view_.Checked(form1::kStaticIpCheck));
  EXPECT_EQ(view_.Text(form1::kStaticIpEdit), "192.168.1.9");

  view_.SetText(form1::kApSsidEdit, "open-ap");
  // An open network has no key, so the same click that writes the SSID file has to remove the key
  // file.
  view_.SetChecked(form1::kApOpenRadio, true);
  page_.Image5Click();
  EXPECT_FALSE(InFlash("/local/ap_key.cfg", false));
  ExpectFlash("/local/ap_ssid.cfg", BytesOf("open-ap"));

  view_.SetText(form1::kStationSsidEdit, "free");
  view_.SetChecked(form1::kStationOpenRadio, true);
  page_.Image6Click();
  EXPECT_FALSE(InFlash("/local/sta_key.cfg", false));
  // The type file is not deleted with the key: it is rewritten with 0.
  ExpectFlash("/local/sta_keyT.cfg", (Bytes8{0x00}));

  view_.SetChecked(form1::kStaticIpCheck, false);
  // Setting the box and clicking it are separate steps here; the handler reads the box and
  // disables the edits to match.
  page_.CheckBox1Click();
  EXPECT_FALSE(view_.Enabled(form1::kStaticIpEdit));
  // The same click that wrote twelve bytes in the test above deletes the file when the box is off.
  page_.Image2Click();
  EXPECT_FALSE(InFlash("/local/sta_ip.cfg", false));
  EXPECT_EQ(view_.PanelText(form1::kStatusBar2, 0), "Kill file in Flash Done!");
  EXPECT_EQ(dialogs_.shown.back().text,
            "Station Static IP delete complete,\n    . Manual Reboot to take effect!");
  ExpectNoErrorBoxes();

  const size_t reboots = Count(sim_->Output(), "rebooted");
  page_.Image11Click();  // reboot
  WaitForReboot(reboots);
  // Moved away from "open", so that the open radios checked below must have been set by the reply.
  view_.SetChecked(form1::kApWpaRadio, true);
  view_.SetChecked(form1::kStationWpaRadio, true);
  ReopenPage();
  EXPECT_TRUE(view_.Checked(form1::kApOpenRadio));
  EXPECT_TRUE(view_.Checked(form1::kStationOpenRadio));
  EXPECT_EQ(view_.Text(form1::kApSsidEdit), "open-ap");
  // Without a static address the reply leaves the address empty and puts in the mask
  // 255.255.255.0.
  EXPECT_EQ(view_.Text(form1::kStaticIpEdit), "");
  EXPECT_EQ(view_.Text(form1::kStaticMaskEdit), "255.255.255.0");
  EXPECT_FALSE(view_.Enabled(form1::kStaticIpEdit));
}

class FirmwareOnSim : public EditorsOnSim {
 protected:
  // The image is 2 MiB, 2048 * 1024 bytes. The term i >> 9 changes every 512 bytes, so
  // neighbouring blocks differ: byte 0 is 0x00 and byte 512 is 0x01. A block stored in its
  // neighbour's place would show. The process id in the name keeps parallel runs off each other's
  // file.
  explicit FirmwareOnSim(const OperationPauses& pauses = kScaledPauses) : EditorsOnSim(pauses) {
    image_path_ = std::filesystem::temp_directory_path() /
                  ("kvr_fw_sim_" + std::to_string(::getpid()) + ".bin");
    image_.resize(2097152);
    for (size_t i = 0; i < image_.size(); ++i)
      image_[i] = static_cast<uint8_t>((i * 31) ^ (i >> 9));
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the page opens it.
    std::ofstream(image_path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()),
               static_cast<std::streamsize>(image_.size()));
    dialogs_.file_choice = image_path_.string();
  }
  ~FirmwareOnSim() override { std::filesystem::remove(image_path_); }

  std::filesystem::path image_path_;
  Bytes8 image_;
};

// The acceptance run: the device's own pauses, every one of them waited in full.
class FirmwareOnSimAtDeviceTimings : public FirmwareOnSim {
 protected:
  FirmwareOnSimAtDeviceTimings() : FirmwareOnSim(kOperationPauses) {}
};

TEST_F(FirmwareOnSimAtDeviceTimings, LargestImageIsVerifiedAndTheDeviceReboots) {
  Start("127.0.4.12");  // a known model: the image goes to the system path
  ASSERT_TRUE(page_.state().KnownModel);
  const auto started = std::chrono::steady_clock::now();
  // The handler returns only when the update has ended, so the time around this call includes its
  // pauses.
  page_.Image4Click();
  const auto took = std::chrono::steady_clock::now() - started;

  ExpectFlash("/sys/mcuimg.bin", image_);
  // Asserted before indexing: box 1 is the verdict on the image, box 2 the closing message.
  ASSERT_EQ(dialogs_.shown.size(), 3u) << ::testing::PrintToString(Titles());
  EXPECT_EQ(dialogs_.shown[1].title, "F/W update Complete! proccess F01_Reboot!");
  EXPECT_EQ(dialogs_.shown[2].text, "F/W Update complete,\n    . Manual Reboot to take effect!");
  EXPECT_TRUE(sim_->WaitForOutput("rebooting", 3000)) << sim_->Output();
  EXPECT_TRUE(sim_->WaitForJournal("# reboot")) << sim_->Journal();
  EXPECT_GE(took, std::chrono::milliseconds(kOperationPauses.known_model_image_ms +
                                            kOperationPauses.before_verify_ms));
}

TEST_F(FirmwareOnSim, CorruptedUploadFailsVerificationAndNothingReboots) {
  Start("127.0.4.13", {"--corrupt-upload", "--model", "0xB6"});  // another model: image command
  ASSERT_FALSE(page_.state().KnownModel);
  page_.Image4Click();

  // Box 1 is read next, so the test has to stop here if there are fewer than two.
  ASSERT_GE(dialogs_.shown.size(), 2u);
  EXPECT_EQ(dialogs_.shown[1].text, "Update F/W fail with Error! Please retry again.");
  EXPECT_EQ(dialogs_.shown[1].icon, Icon::kError);
  // The full size was announced, so the failure comes from the content and not from a shortened
  // upload.
  EXPECT_TRUE(sim_->WaitForJournal("header 2097152 bytes for mcuimg.bin")) << sim_->Journal();
  // Give a reboot request every chance to show up before saying there was none.
  loop_.ProcessEventsFor(500);
  EXPECT_EQ(sim_->Journal().find("# reboot"), std::string::npos) << sim_->Journal();
  EXPECT_EQ(sim_->Output().find("rebooting"), std::string::npos) << sim_->Output();
}

}  // namespace
}  // namespace kvr::testing
