// The device operations as plans: exact bytes of every step, the pauses between them, the key
// types behind the link record's bytes.

#include "protocol/operations.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/config_files.h"

namespace kvr {
namespace {

using Kind = OperationStep::Kind;

// A zeroed frame of `length` bytes opening with `start`, the path's bytes from offset 17.
Bytes Frame(size_t length, std::initializer_list<uint8_t> start, std::string_view path) {
  // std::copy checks no bounds, so `length` must be at least 17 plus the path's size, and `start`
  // at most 17 bytes, or the path would overwrite it.
  Bytes frame(length, 0);
  std::copy(start.begin(), start.end(), frame.begin());
  std::copy(path.begin(), path.end(), frame.begin() + 17);
  return frame;
}

ByteView View(const std::string& text) {
  // Hands over the string's own bytes by pointer and size, without the terminator. The tests pass
  // named strings, which outlive the planning call.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A file write is three steps. The header goes out as kSend, with no reply length to wait for; a
// pause follows, and then the content goes out unframed as kRaw.
TEST(OperationsTest, FileWriteIsHeaderPauseData) {
  const std::string content = "AB";
  const OperationPlan plan = PlanFileWrite("/local/locate.cfg", View(content));
  ASSERT_EQ(plan.size(), 3u);

  EXPECT_EQ(plan[0].kind, Kind::kSend);
  EXPECT_EQ(plan[0].bytes, Frame(60,
                                 {0x5A, 0x35, 0x77, 0xA5, 0x5F,  // magic, CMD_WRITE_FILE
                                  0, 0, 0, 2,                    // data length
                                  0, 0, 0, 0x83,                 // 0x41 + 0x42
                                  0, 0, 0, 17},                  // path length
                                 "/local/locate.cfg"));
  // The fields are kind, bytes, reply length and pause in milliseconds, so a pause step carries
  // only the last one.
  EXPECT_EQ(plan[1], (OperationStep{Kind::kPause, {}, 0, 1500}));
  EXPECT_EQ(plan[2], (OperationStep{Kind::kRaw, {0x41, 0x42}, 0, 0}));
}

TEST(OperationsTest, DeleteIsOneRequestWithAStatusReply) {
  const OperationPlan plan = PlanFileDelete("/local/ap_key.cfg");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].kind, Kind::kRequest);
  // Four magic bytes, the command and the status make up the six-byte reply.
  EXPECT_EQ(plan[0].reply_length, 6u);
  EXPECT_EQ(plan[0].bytes,
            Frame(40, {0x5A, 0x35, 0x77, 0xA5, 0x5D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17},
                  "/local/ap_key.cfg"));
}

// The joining pause stands only between operations: three write steps, one pause and one delete
// step make five. An empty list gives an empty plan, and a single operation comes back unchanged,
// with no pause before or after it.
TEST(OperationsTest, FileOperationsAreSeparatedByTheBetweenFilesPause) {
  const std::string ssid = "Plant";
  const OperationPlan write = PlanFileWrite(kApSsidFile, View(ssid));
  const OperationPlan erase = PlanFileDelete(kApKeyFile);
  const OperationPlan plan = PlanFileSequence({write, erase});
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0], write[0]);
  EXPECT_EQ(plan[2], write[2]);
  EXPECT_EQ(plan[3], (OperationStep{Kind::kPause, {}, 0, 200}));
  EXPECT_EQ(plan[4], erase[0]);
  EXPECT_TRUE(PlanFileSequence({}).empty());
  EXPECT_EQ(PlanFileSequence({erase}), erase);
}

// The model flag picks the command, the path and the pause after the header together, so the three
// must change as a set. The rest of the plan is the same for both: raw image, 2000 ms pause,
// verify request.
TEST(OperationsTest, FirmwareGoesToThePathOfItsModel) {
  // 1 + 2 + 255 = 258 = 0x102. This sum appears twice in the plan, in the header and again in the
  // verify request.
  const Bytes image{0x01, 0x02, 0xFF};  // sum 0x102
  struct Case {
    bool known;
    uint8_t command;
    std::string_view path;
    int image_pause_ms;
  };
  const Case cases[] = {
      {true, CMD_WRITE_FILE, "/sys/mcuimg.bin", 2500},
      {false, CMD_WRITE_IMAGE, "mcuimg.bin", 1000},
  };
  for (const Case& c : cases) {
    const OperationPlan plan = PlanFirmwareUpdate(image, c.known);
    ASSERT_EQ(plan.size(), 5u) << c.known;
    EXPECT_EQ(plan[0].kind, Kind::kSend);
    EXPECT_EQ(plan[0].bytes, Frame(40,
                                   {0x5A, 0x35, 0x77, 0xA5, c.command, 0, 0, 0, 3, 0, 0, 0x01, 0x02,
                                    0, 0, 0, static_cast<uint8_t>(c.path.size())},
                                   c.path))
        << c.known;
    EXPECT_EQ(plan[1], (OperationStep{Kind::kPause, {}, 0, c.image_pause_ms})) << c.known;
    EXPECT_EQ(plan[2], (OperationStep{Kind::kRaw, image, 0, 0})) << c.known;
    EXPECT_EQ(plan[3], (OperationStep{Kind::kPause, {}, 0, 2000})) << c.known;
    // The reply is ten bytes: the six of a status reply and a four-byte checksum.
    EXPECT_EQ(plan[4],
              (OperationStep{
                  Kind::kRequest, {0x5A, 0x35, 0x77, 0xA5, 0x25, 0x00, 0x00, 0x01, 0x02}, 10, 0}))
        << c.known;
  }
}

TEST(OperationsTest, PlansTakeTheirPausesFromTheTable) {
  // Five different values, so a pause taken from the wrong entry shows up. In order they are:
  // after a file header, between files, after an image header for a known model, the same for an
  // unknown one, and before the verify request.
  const OperationPauses fast{15, 2, 25, 10, 20};
  const std::string content = "x";
  const OperationPlan files = PlanFileSequence(
      {PlanFileWrite(kLocationFile, View(content), fast), PlanFileDelete("/a")}, fast);
  // The write fills steps 0 to 2 with its own pause at 1; step 3 is the joining pause. A delete
  // has no pause of its own, so it takes no table.
  EXPECT_EQ(files[1].pause_ms, 15);
  EXPECT_EQ(files[3].pause_ms, 2);
  EXPECT_EQ(PlanFirmwareUpdate(Bytes{1}, true, fast)[1].pause_ms, 25);
  EXPECT_EQ(PlanFirmwareUpdate(Bytes{1}, false, fast)[1].pause_ms, 10);
  EXPECT_EQ(PlanFirmwareUpdate(Bytes{1}, false, fast)[3].pause_ms, 20);
}

// The same byte reads differently for the two sides only at 1: WPA for the access point, WEP for
// the station. Zero is open for both, and the tested values from 2 up, 0xFF included, are WPA.
TEST(OperationsTest, KeyTypesOfTheLinkRecordBytes) {
  struct Case {
    uint8_t byte;
    uint8_t ap;
    uint8_t sta;
  };
  const Case cases[] = {
      {0, kKeyTypeOpen, kKeyTypeOpen},  {1, kKeyTypeWpa, kKeyTypeWep},
      {2, kKeyTypeWpa, kKeyTypeWpa},    {3, kKeyTypeWpa, kKeyTypeWpa},
      {0xFF, kKeyTypeWpa, kKeyTypeWpa},
  };
  for (const Case& c : cases) {
    // int{} prints the byte as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(ApKeyTypeOf(c.byte), c.ap) << int{c.byte};
    EXPECT_EQ(StaKeyTypeOf(c.byte), c.sta) << int{c.byte};
  }
}

}  // namespace
}  // namespace kvr
