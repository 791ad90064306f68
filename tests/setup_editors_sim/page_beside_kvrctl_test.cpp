// The setup page on the real Qt loop beside a kvrctl process, both on one kvr-sim (127.0.4.40) at
// the device's own pauses, sharing the device's lock through the user's runtime directory (a
// directory of this test's own): while kvrctl writes a file the page finds the device busy and
// sends nothing; while the page writes one, kvrctl waits, and nothing connects between a header
// and its data.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/event_loop_qt.h"
#include "runtime/form1_controls.h"
#include "runtime/network_probe.h"
#include "runtime/platform.h"
#include "runtime/tcp_client_qt.h"
#include "setup_page/setup_context.h"
#include "setup_page/setup_page.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/memory_log.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/sim_process.h"

namespace kvr::testing {
namespace {

constexpr const char* kDevice = "127.0.4.40";

class NoArp : public ArpResolver {
 public:
  MacBytes Resolve(uint32_t, uint32_t) override { return kMacNotFound; }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<MacBytes>(d.size(), kMacNotFound);
  }
};

std::string Text(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

// The runtime directory is this test's before anything takes a lock.
std::string PrivateRuntimeDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "kvr-page-race-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {};
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  return dir;
}

class PageBesideKvrctl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "KVR_SIM is not set";
    ASSERT_FALSE(runtime_dir_.empty());
    sim_ = std::make_unique<SimProcess>(kDevice);
    ASSERT_TRUE(sim_->Started()) << sim_->Output();
    session_.SelectedDeviceIp = kDevice;
    page_.FormCreate();
    page_.FormActivate();
    loop_.ProcessEventsFor(5000, [this] { return page_.state().SettingsShown; });
    ASSERT_TRUE(page_.state().SettingsShown) << sim_->Output();
  }
  void TearDown() override {
    page_.FormClose();
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir_, ec);
  }

  static std::unique_ptr<ChildProcess> Kvrctl(std::vector<std::string> args) {
    args.insert(args.begin(), KVRCTL_PATH);
    return std::make_unique<ChildProcess>(ChildOptions{.args = std::move(args)});
  }

  std::string runtime_dir_ = PrivateRuntimeDir();
  std::unique_ptr<SharedDeviceLocks> locks_ = MakeSharedDeviceLocks();
  std::unique_ptr<SimProcess> sim_;
  SessionState session_;
  EventLoopQt loop_;
  TcpClientQt tcp_{loop_};
  ScriptedDialogs dialogs_;
  FakeFormView view_;
  MemoryLog log_;
  NoArp arp_;
  SetupPage page_{session_,
                  SetupPage::Ports{loop_, tcp_, dialogs_, view_, log_, arp_, locks_.get()}};
};

TEST_F(PageBesideKvrctl, ThePageFindsTheDeviceBusyWhileKvrctlWritesAFile) {
  const size_t journal_before = sim_->Journal().size();
  auto writer = Kvrctl({"set", kDevice, "--location", "From kvrctl", "-y", "-q"});
  ASSERT_TRUE(writer->Started());
  // kvrctl has sent its header and waits out the device's pause before the data.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return sim_->Journal().find("for /local/locate.cfg", journal_before) != std::string::npos;
      },
      10000));
  const size_t boxes_before = dialogs_.shown.size();
  view_.SetText(form1::kLocationEdit, "From the page");
  page_.Image9Click();
  ASSERT_TRUE(writer->Wait(30000));
  EXPECT_EQ(writer->ExitStatus(), 0) << writer->Output();
  EXPECT_EQ(Text(sim_->FlashFile("/local/locate.cfg")), "From kvrctl") << sim_->Journal();
  // The page said so and sent no header of its own.
  bool said_busy = false;
  for (size_t i = boxes_before; i < dialogs_.shown.size(); ++i) {
    said_busy = said_busy || dialogs_.shown[i].text == kDeviceBusyText;
  }
  EXPECT_TRUE(said_busy) << ::testing::PrintToString(dialogs_.shown.back().text);
  EXPECT_EQ(sim_->Journal().find("wrong magic"), std::string::npos) << sim_->Journal();
  EXPECT_FALSE(page_.state().TransferInProgress);
}

TEST_F(PageBesideKvrctl, KvrctlWaitsWhileThePageWritesAFile) {
  std::unique_ptr<ChildProcess> writer;
  // Started once the page's header is in (the page's pause blocks its thread, as on the device).
  const size_t journal_before = sim_->Journal().size();
  std::thread starter([&] {
    if (WaitUntil(
            [&] {
              return sim_->Journal().find("for /local/locate.cfg", journal_before) !=
                     std::string::npos;
            },
            10000)) {
      writer = Kvrctl({"set", kDevice, "--modbus-port", "1502", "-y", "-q"});
      // A child ends with the thread that started it: this one stays until kvrctl has ended.
      writer->Wait(30000);
    }
  });
  view_.SetText(form1::kLocationEdit, "From the page");
  page_.Image9Click();
  starter.join();
  ASSERT_NE(writer, nullptr) << "the page sent no header";
  ASSERT_TRUE(writer->Wait(30000));
  EXPECT_EQ(writer->ExitStatus(), 0) << writer->Output();
  EXPECT_EQ(Text(sim_->FlashFile("/local/locate.cfg")), "From the page") << sim_->Journal();
  EXPECT_EQ(sim_->FlashFile("/local/mbport.cfg"), (std::vector<uint8_t>{0x05, 0xDE}));
  // kvrctl's first connection came after the page's data.
  const std::string journal = sim_->Journal();
  const size_t page_data = journal.find("for /local/locate.cfg: stored");
  const size_t kvrctl_header = journal.find("for /local/mbport.cfg");
  ASSERT_NE(page_data, std::string::npos) << journal;
  ASSERT_NE(kvrctl_header, std::string::npos) << journal;
  EXPECT_LT(page_data, kvrctl_header);
  EXPECT_EQ(journal.find("wrong magic"), std::string::npos) << journal;
}

}  // namespace
}  // namespace kvr::testing
