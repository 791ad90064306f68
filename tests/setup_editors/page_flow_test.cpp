// The editors behind the page's handlers: the verify verdict after an upload, a failed transfer in
// the standard error box, and clicks that arrive while a transfer holds the page.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/form1_controls.h"
#include "runtime/network_probe.h"
#include "setup_page/setup_page.h"
#include "tests/setup_editors/editor_fixture.h"

namespace kvr::testing {
namespace {

class NoArp : public ArpResolver {
 public:
  MacBytes Resolve(uint32_t, uint32_t) override { return kMacNotFound; }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<MacBytes>(d.size(), kMacNotFound);
  }
};

class PageFlow : public ::testing::Test {
 protected:
  PageFlow() {
    session.TargetIp = kDeviceIp;
    loop.tcp = &tcp;
    loop.state = &page.state();
    loop.view = &view;
    page.state().DeviceReachable = true;
  }
  std::vector<uint8_t> Written(size_t i) const { return tcp.connections.at(i).written; }

  SessionState session;
  RecordingLoop loop;
  FakeTcpClient tcp{loop};
  ScriptedDialogs dialogs;
  RecordingView view;
  MemoryLog log;
  NoArp arp;
  SetupPage page{session, SetupPage::Ports{loop, tcp, dialogs, view, log, arp}};
};

class PageFirmware : public PageFlow {
 protected:
  PageFirmware() {
    path_ = std::filesystem::temp_directory_path() /
            ("kvr_page_fw_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(path_, std::ios::binary).write("\x01\x02\xFF", 3);
    dialogs.file_choice = path_.string();
  }
  ~PageFirmware() override { std::filesystem::remove(path_); }
  void ScriptUpload(uint32_t device_sum) {
    tcp.ScriptSink();
    tcp.ScriptSink();
    tcp.ScriptReply({0x5A, 0x35, 0x77, 0xA5, 0x25, STATUS_ACK,
                     static_cast<uint8_t>(device_sum >> 24), static_cast<uint8_t>(device_sum >> 16),
                     static_cast<uint8_t>(device_sum >> 8), static_cast<uint8_t>(device_sum)});
  }
  std::filesystem::path path_;
};

TEST_F(PageFirmware, MatchingVerdictRebootsThenTheDoneBoxFollows) {
  ScriptUpload(0x102);
  tcp.ScriptReply({0x5A, 0x35, 0x77, 0xA5, 0x2D, STATUS_ACK});
  page.Image4Click();

  ASSERT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(dialogs.shown[1].text, "F/W update Complete! proccess F01_Reboot!");
  EXPECT_EQ(dialogs.shown[1].title, "F/W update Complete! proccess F01_Reboot!");
  EXPECT_EQ(dialogs.shown[2].text, "F/W Update complete,\n    . Manual Reboot to take effect!");
  ASSERT_EQ(tcp.connections.size(), 4u);
  EXPECT_EQ(Written(3), (std::vector<uint8_t>{0x5A, 0x35, 0x77, 0xA5, 0x2D}));
  EXPECT_EQ(view.PanelText(form1::kStatusBar2, 0), "M4 Reset Execute!");
}

TEST_F(PageFirmware, MismatchingVerdictDoesNotReboot) {
  ScriptUpload(0x103);
  page.Image4Click();
  ASSERT_GE(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].text, "Update F/W fail with Error! Please retry again.");
  EXPECT_EQ(dialogs.shown[1].icon, Icon::kError);
  EXPECT_EQ(tcp.connect_attempts, 3);  // header, data, verify: no reboot request
  // A failed verification is not followed by the done box.
  EXPECT_EQ(dialogs.shown.size(), 2u);
}

TEST_F(PageFlow, FailedTransferIsShownInTheStandardErrorBoxAndThePageGoesOn) {
  view.SetText(form1::kLocationEdit, "Hall");
  tcp.ScriptSink();  // header; the data connection is refused
  page.Image9Click();
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].title, "Error");  // the framework's error box
  EXPECT_EQ(dialogs.shown[1].text, "Socket Error # 10061\nConnection refused.");
  EXPECT_FALSE(page.state().TransferInProgress);

  // The next action runs normally.
  dialogs.shown.clear();
  tcp.ScriptSink();
  tcp.ScriptSink();
  page.Image9Click();
  EXPECT_EQ(dialogs.shown.back().text,
            "Location string write complete,\n    . Manual Reboot to take effect!");
}

TEST_F(PageFlow, ClickDuringATransferIsRefusedAndSendsNothing) {
  // An open access point first deletes its key file: an exchange that keeps the loop running.
  view.SetText(form1::kApSsidEdit, "net");
  view.SetChecked(form1::kApOpenRadio, true);
  view.SetText(form1::kLocationEdit, "Hall");
  tcp.ScriptReply({0x5A, 0x35, 0x77, 0xA5, 0x5D, STATUS_ACK}, 50);
  tcp.ScriptSink();
  tcp.ScriptSink();
  size_t connections_at_click = 0;
  loop.PostAfter(10, [&] {
    connections_at_click = tcp.connections.size();
    page.Image9Click();
  });

  page.Image5Click();

  EXPECT_EQ(connections_at_click, 1u);  // the click came inside the delete exchange
  ASSERT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(dialogs.shown[1].title, std::string(kBusyTitle));
  EXPECT_EQ(dialogs.shown[2].text, "AP SSID write complete,\n    . Manual Reboot to take effect!");
  // Only the access point's delete and its SSID write went out.
  ASSERT_EQ(tcp.connections.size(), 3u);
  EXPECT_EQ(ReadHeader(Written(1)).path, "/local/ap_ssid.cfg");
}

}  // namespace
}  // namespace kvr::testing
