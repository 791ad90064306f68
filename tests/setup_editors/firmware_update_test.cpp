// Firmware upload: the file, the limit, the header per model, pauses, gauge and verify request.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "protocol/text.h"
#include "setup_page/firmware_update.h"
#include "setup_page/reply_decoder.h"
#include "tests/setup_editors/editor_fixture.h"
#include "tests/support/fake_shared_locks.h"

namespace kvr::testing {
namespace {

// Drives the firmware upload from the button click to the final message box, with scripted peers
// standing in for the device. A test puts an image path in dialogs.file_choice, scripts one peer
// per expected connection, and only then calls Image4Click. Peers are used in the order header,
// data, verify, reboot. Replies pass through DecodeSetupReply, so the verdict box and the reboot
// request follow from the sum in the scripted verify reply. The recorded connections, sleeps,
// gauge positions and boxes are then compared.
const char kDone[] = "F/W Update complete,\n    . Manual Reboot to take effect!";
// Compared as a box title: a matching sum puts it between the question and the closing information
// box.
const char kVerdict[] = "F/W update Complete! proccess F01_Reboot!";

class FirmwareTest : public EditorFixture {
 protected:
  FirmwareTest() {
    // Process id plus test name give each test its own directory, so parallel runs don't overwrite
    // each other's images.
    dir_ = std::filesystem::temp_directory_path() /
           ("kvr_fw_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Without this handler the verify reply would never be decoded, and neither verdict nor reboot
    // would follow.
    exchange.SetReplyHandler([this](ByteView reply) { DecodeSetupReply(ctx, reply); });
  }
  ~FirmwareTest() override { std::filesystem::remove_all(dir_); }

  std::string WriteImage(const std::vector<uint8_t>& bytes, const std::string& name = "fw.bin") {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  // A file of `size` bytes without writing them (the limit tests never read it).
  std::string SparseImage(size_t size) {
    const auto path = dir_ / "big.bin";
    { std::ofstream out(path, std::ios::binary); }
    std::filesystem::resize_file(path, size);
    return path.string();
  }
  // Header, data, verify (answered with the device's own sum) and the reboot a match asks for.
  void ScriptUpload(uint32_t device_sum, uint8_t verify_status = STATUS_ACK, uint8_t echo = 0x25,
                    uint8_t magic0 = 0x5A) {
    tcp.ScriptSink();
    tcp.ScriptSink();
    tcp.ScriptReply({magic0, 0x35, 0x77, 0xA5, echo, verify_status,
                     static_cast<uint8_t>(device_sum >> 24), static_cast<uint8_t>(device_sum >> 16),
                     static_cast<uint8_t>(device_sum >> 8), static_cast<uint8_t>(device_sum)});
    tcp.ScriptReply({0x5A, 0x35, 0x77, 0xA5, 0x2D, STATUS_ACK});
  }

  std::filesystem::path dir_;
};

// 13 is odd, so each run of 256 bytes holds every value once (1, 14, 27, ...) and adds up to
// 32640.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + 1);
  return out;
}

std::string UpperHex8(uint32_t v) {
  // Eight digits and the terminating zero.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

uint32_t Sum(const std::vector<uint8_t>& v) {
  uint64_t s = 0;
  for (uint8_t b : v) s += b;
  return static_cast<uint32_t>(s);
}

TEST_F(FirmwareTest, LargestImageOfAKnownModel) {
  // Exactly the limit: 2097152 bytes pass, and one more is refused in the next test. The sum is
  // 8192 * 32640 = 0x0FF00000, so the status text also needs its leading zero.
  const auto image = Pattern(2097152);
  dialogs.file_choice = WriteImage(image);
  // The flag selects command 0x5F, the /sys/ path and the 2500 ms pause; when false, they are
  // 0x5A, the bare name and 1000 ms.
  state.KnownModel = true;
  ScriptUpload(Sum(image));

  editors.Image4Click();

  EXPECT_EQ(dialogs.last_filter, "bin|*.bin");
  EXPECT_EQ(dialogs.last_default_ext, "*.bin");
  // Header, image, verify, and the reboot that the matching verdict asks for.
  ASSERT_EQ(tcp.connections.size(), 4u);
  EXPECT_EQ(Written(3), (std::vector<uint8_t>{0x5A, 0x35, 0x77, 0xA5, 0x2D}));
  ExpectHeader(Written(0), 0x5F, "/sys/mcuimg.bin", 2097152, Sum(image), 40);
  // Byte 16 carries the path length: "/sys/mcuimg.bin" has 15 characters.
  EXPECT_EQ(Written(0)[16], 15);
  EXPECT_EQ(Written(1), image);
  // 2097152 / 1024 = 2048 full chunks with no remainder.
  EXPECT_EQ(tcp.connections[1].write_sizes.size(), 2048u);
  EXPECT_EQ(Written(2),
            (std::vector<uint8_t>{
                0x5A, 0x35, 0x77, 0xA5, 0x25, static_cast<uint8_t>(Sum(image) >> 24),
                static_cast<uint8_t>(Sum(image) >> 16), static_cast<uint8_t>(Sum(image) >> 8),
                static_cast<uint8_t>(Sum(image))}));
  EXPECT_EQ(state.ImageChecksum, Sum(image));
  // 2500 ms after the header, 2000 ms after the data.
  ASSERT_EQ(loop.sleeps.size(), 2u);
  EXPECT_EQ(loop.sleeps[0].ms, 2500);
  // One connection so far: the pause falls between the header and opening the data connection.
  EXPECT_EQ(loop.sleeps[0].connections, 1u);
  EXPECT_EQ(loop.sleeps[0].status, "Send MCUImg CheckSum => " + UpperHex8(Sum(image)));
  EXPECT_EQ(loop.sleeps[1].ms, 2000);
  EXPECT_EQ(loop.sleeps[1].connections, 2u);
  // The transfer must stay held through the pause, as the verify request is still to come.
  EXPECT_TRUE(loop.sleeps[1].transfer_held);
  // The gauge shows the start of each chunk; 32 repaints for 2 MiB.
  EXPECT_EQ(view.gauge_max, 2097152 - 1024);
  // One initial position plus one for each of the 2048 chunks.
  EXPECT_EQ(view.gauge_positions.size(), 2049u);
  EXPECT_EQ(view.gauge_positions[1], 0);
  EXPECT_EQ(view.gauge_positions.back(), 2097152 - 1024);
  // That is one repaint per 64 chunks.
  EXPECT_EQ(view.repaints, 32);
  EXPECT_EQ(view.gauge_color, kRed);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Confirm", kVerdict, "Information"}));
  EXPECT_EQ(dialogs.shown.back().text, kDone);
  EXPECT_FALSE(state.TransferInProgress);
}

TEST_F(FirmwareTest, OneByteOverTheLimitIsRefusedBeforeAnythingIsSent) {
  dialogs.file_choice = SparseImage(2097153);
  editors.Image4Click();
  // The length is reported before the limit is checked, and the refusal appears in the status line
  // rather than in a box.
  EXPECT_EQ(view.status_history, (std::vector<std::string>{"MCUImg F01_FileLength => 2097153",
                                                           "File Lengths > Buffer Size, Abort!"}));
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_EQ(loop.slept_ms(), 0);
  EXPECT_EQ(state.ImageChecksum, 0u);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Confirm"}));
}

TEST_F(FirmwareTest, OtherModelsUseTheImageCommandAndTheShortPause) {
  const auto image = Pattern(1500);
  dialogs.file_choice = WriteImage(image);
  state.KnownModel = false;
  ScriptUpload(Sum(image));

  editors.Image4Click();

  ExpectHeader(Written(0), 0x5A, "mcuimg.bin", 1500, Sum(image), 40);
  EXPECT_EQ(Written(0)[16], 10);
  // 1500 = 1024 + 476, so the last write is short.
  EXPECT_EQ(tcp.connections[1].write_sizes, (std::vector<size_t>{1024, 476}));
  EXPECT_EQ(loop.SleepDurations(), (std::vector<int>{1000, 2000}));
  // The maximum is the size less one chunk, 1500 - 1024. The view records positions as given, so
  // the second chunk still shows as 1024.
  EXPECT_EQ(view.gauge_max, 476);
  EXPECT_EQ(view.gauge_positions, (std::vector<int64_t>{0, 0, 1024}));
  EXPECT_EQ(dialogs.shown.back().text, kDone);
}

// The pauses come from the page's table: scaled ones are kept in the same places, per model.
TEST_F(FirmwareTest, PausesComeFromThePagesTable) {
  ctx.pauses = OperationPauses{.file_write_ms = 11,
                               .between_files_ms = 12,
                               .known_model_image_ms = 13,
                               .other_model_image_ms = 14,
                               .before_verify_ms = 15};
  struct Case {
    bool known_model;
    std::vector<int> sleeps;
  };
  const Case cases[] = {{true, {13, 15}}, {false, {14, 15}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known_model);
    const auto image = Pattern(1500);
    dialogs.file_choice = WriteImage(image);
    state.KnownModel = c.known_model;
    loop.sleeps.clear();
    tcp.connections.clear();
    ScriptUpload(Sum(image));

    editors.Image4Click();

    EXPECT_EQ(loop.SleepDurations(), c.sleeps);
    ASSERT_EQ(loop.sleeps.size(), 2u);
    EXPECT_EQ(loop.sleeps[0].connections, 1u);  // after the header
    EXPECT_EQ(loop.sleeps[1].connections, 2u);  // after the image, before the verify request
    ASSERT_EQ(tcp.connections.size(), 4u);
    EXPECT_EQ(Written(1), image);
    EXPECT_EQ(dialogs.shown.back().text, kDone);
  }
}

TEST_F(FirmwareTest, ShortImageIsOneChunk) {
  // 0xFF + 0xFF + 0x01 = 0x1FF, a sum that doesn't fit in one byte.
  const std::vector<uint8_t> image{0xFF, 0xFF, 0x01};
  dialogs.file_choice = WriteImage(image);
  ScriptUpload(0x1FF);
  editors.Image4Click();
  // Below one chunk the maximum is the image size itself, not size minus 1024.
  EXPECT_EQ(view.gauge_max, 3);
  EXPECT_EQ(tcp.connections[1].write_sizes, (std::vector<size_t>{3}));
  EXPECT_EQ(loop.sleeps[0].status, "Send MCUImg CheckSum => 000001FF");
}

TEST_F(FirmwareTest, EmptyImageIsRefusedBeforeAnythingIsSent) {
  const std::string path = WriteImage({});
  dialogs.file_choice = path;
  editors.Image4Click();
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_EQ(loop.slept_ms(), 0);
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].text,
            "F/W file is empty,\n    . " + path + "\n    . Nothing was sent.");
  EXPECT_EQ(dialogs.shown[1].title, "Error found!");
  EXPECT_EQ(dialogs.shown[1].icon, Icon::kError);
  EXPECT_FALSE(state.TransferInProgress);
}

// The done box follows only a verification that the device accepted with the image's checksum.
TEST_F(FirmwareTest, VerifyWithoutAcceptanceEndsWithoutTheDoneBox) {
  const auto image = Pattern(1500);
  const struct {
    const char* name;
    std::function<void()> script;
    std::vector<std::string> titles;
    std::string last;
    size_t connections;
  } cases[] = {
      {"no reply",
       [&] {
         tcp.ScriptSink();
         tcp.ScriptSink();
         tcp.Script(FakePeer{});  // takes the verify request and never answers
       },
       {"Confirm", "Error found!"},
       "F/W Update not confirmed,\n    . No reply to the verification.\n    . Please retry again.",
       3},
      {"refused",
       [&] { ScriptUpload(Sum(image), 0x15); },
       {"Confirm", "Error found!"},
       "F/W Update failed,\n    . The device refused the verification.\n    . Please retry again.",
       3},
      {"acknowledged with another echo",
       [&] { ScriptUpload(Sum(image), STATUS_ACK, 0x21); },
       {"Confirm", "Error found!"},
       "F/W Update not confirmed,\n    . The reply did not answer the verification.\n    . "
       "Please retry again.",
       3},
      {"wrong magic",
       [&] { ScriptUpload(Sum(image), STATUS_ACK, 0x25, 0x5B); },
       {"Confirm", "Error found!"},
       "F/W Update not confirmed,\n    . The reply to the verification was not valid.\n    . "
       "Please retry again.",
       3},
      {"other checksum",
       [&] { ScriptUpload(Sum(image) + 1); },
       {"Confirm", "Update F/W fail with Error! Please retry again."},
       "Update F/W fail with Error! Please retry again.",
       3},
      {"verify connection refused",
       [&] {
         tcp.ScriptSink();
         tcp.ScriptSink();
       },
       {"Confirm", "Error found!"},
       "F/W Update not confirmed,\n    . No reply to the verification.\n    . Please retry again.",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.shown.clear();
    tcp.connections.clear();
    dialogs.file_choice = WriteImage(image);
    c.script();
    editors.Image4Click();
    EXPECT_EQ(Titles(), c.titles);
    EXPECT_EQ(dialogs.shown.back().text, c.last);
    EXPECT_EQ(tcp.connections.size(), c.connections) << "no reboot request";
    // Nothing left of the script for the next case.
    while (tcp.connections.size() < 8 && tcp.Connect("x", 1, 1, nullptr)) tcp.Disconnect();
  }
}

TEST_F(FirmwareTest, FailedDataConnectionEndsTheUpdate) {
  const auto image = Pattern(700);
  dialogs.file_choice = WriteImage(image);
  tcp.ScriptSink();  // the header goes out; the data connection is refused
  // The editor is called directly, so the exception reaches the test; SetupPage shows such a
  // failure in the standard error box.
  EXPECT_THROW(editors.Image4Click(), TransferError);
  EXPECT_EQ(view.status_history,
            (std::vector<std::string>{"MCUImg F01_FileLength => 700",
                                      "Send MCUImg CheckSum => " + UpperHex8(Sum(image))}));
  // No verify request, no done box.
  EXPECT_EQ(tcp.connect_attempts, 2);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Confirm"}));
  // The flag must be cleared during unwinding too, or later clicks would be refused as busy.
  EXPECT_FALSE(state.TransferInProgress);
}

TEST_F(FirmwareTest, CancelledDialogSendsNothingAndClaimsNothing) {
  // An empty choice stands for a cancelled file dialog.
  dialogs.file_choice.reset();
  editors.Image4Click();
  EXPECT_EQ(dialogs.file_dialogs, 1);
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Confirm"}));
}

TEST_F(FirmwareTest, UnreadableChoicesGetAnErrorBoxAndNothingIsSent) {
  // One path doesn't exist; the other exists but is a directory.
  for (const std::string& choice : {(dir_ / "missing.bin").string(), dir_.string()}) {
    SCOPED_TRACE(choice);
    dialogs.shown.clear();
    dialogs.file_choice = choice;
    editors.Image4Click();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].title, "Error found!");
    EXPECT_EQ(dialogs.shown[1].icon, Icon::kError);
    EXPECT_NE(dialogs.shown[1].text.find(choice), std::string::npos);
    EXPECT_EQ(tcp.connect_attempts, 0);
  }
}

// Beside our other programs: the device's shared lock from the header to the verify reply, under
// one hold; a device another program holds gets nothing.
class FirmwareLocked : public FirmwareTest {
 protected:
  FirmwareLocked() {
    locked.SetReplyHandler([this](ByteView reply) { DecodeSetupReply(locked_ctx, reply); });
  }
  FakeSharedLocks locks;
  SetupExchange locked{session, state, loop, tcp, dialogs, view, log, &locks};
  SetupContext locked_ctx{session, state, loop, tcp, dialogs, view, log, locked};
};

TEST_F(FirmwareLocked, TheImageGoesOutUnderOneHoldOfTheDevice) {
  const auto image = Pattern(5000);
  dialogs.file_choice = WriteImage(image);
  state.KnownModel = true;
  ScriptUpload(Sum(image));
  EXPECT_EQ(SendFirmwareImage(locked_ctx), FirmwareResult::kVerified);
  ASSERT_EQ(tcp.connections.size(), 4u);  // header, image, verify, the reboot it asks for
  EXPECT_EQ(locks.takes, 1);
  EXPECT_TRUE(locks.held.empty());
}

TEST_F(FirmwareLocked, ADeviceAnotherProgramHoldsGetsNoHeader) {
  const auto image = Pattern(5000);
  dialogs.file_choice = WriteImage(image);
  locks.others.insert(*ParseIpv4(kDeviceIp));
  EXPECT_THROW(SendFirmwareImage(locked_ctx), TransferError);
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_FALSE(state.TransferInProgress);
}

}  // namespace
}  // namespace kvr::testing
