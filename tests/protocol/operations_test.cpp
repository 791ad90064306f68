// The device operations as plans: exact bytes of every step, the pauses between them, the key
// types behind the link record's bytes.

#include "protocol/operations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/config_files.h"

namespace kvr {
namespace {

using Kind = OperationStep::Kind;

// A zeroed frame of `length` bytes opening with `start`, the path's bytes from offset 17.
Bytes Frame(size_t length, std::initializer_list<uint8_t> start, std::string_view path) {
  // The path starts at 17 because 4 magic bytes, 1 command byte and three 4-byte numbers (data
  // length, sum, path length) come before it. The copies check no bounds, so `length` must be at
  // least 17 plus the path's size.
  Bytes frame(length, 0);
  std::copy(start.begin(), start.end(), frame.begin());
  std::copy(path.begin(), path.end(), frame.begin() + 17);
  return frame;
}

ByteView View(const std::string& text) {
  // The view is built on the string's own buffer, so callers keep the text in a named string while
  // they use it.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(OperationsTest, FileWriteIsHeaderPauseData) {
  const std::string content = "AB";
  const OperationPlan plan = PlanFileWrite("/local/locate.cfg", View(content));
  // An assertion rather than an expectation: with a shorter plan the indexing below would read
  // past its end.
  ASSERT_EQ(plan.size(), 3u);

  EXPECT_EQ(plan[0].kind, Kind::kSend);
  EXPECT_EQ(plan[0].bytes, Frame(60,
                                 {0x5A, 0x35, 0x77, 0xA5, 0x5F,  // magic, CMD_WRITE_FILE
                                  0, 0, 0, 2,                    // data length
                                  0, 0, 0, 0x83,                 // 0x41 + 0x42
                                  0, 0, 0, 17},                  // path length
                                 "/local/locate.cfg"));
  // The fields of a step are its kind, its bytes, the reply length and the pause in milliseconds.
  EXPECT_EQ(plan[1], (OperationStep{Kind::kPause, {}, 0, 1500}));
  EXPECT_EQ(plan[2], (OperationStep{Kind::kRaw, {0x41, 0x42}, 0, 0}));
}

// A delete carries no data, so the data length and the sum are zero and only the path length, 17,
// is filled in. The frame is 40 bytes here, against 60 for a configuration file's header.
TEST(OperationsTest, DeleteIsOneRequestWithAStatusReply) {
  const OperationPlan plan = PlanFileDelete("/local/ap_key.cfg");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].kind, Kind::kRequest);
  EXPECT_EQ(plan[0].reply_length, 6u);
  EXPECT_EQ(plan[0].bytes,
            Frame(40, {0x5A, 0x35, 0x77, 0xA5, 0x5D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17},
                  "/local/ap_key.cfg"));
}

TEST(OperationsTest, FileOperationsAreSeparatedByTheBetweenFilesPause) {
  const std::string ssid = "Plant";
  const OperationPlan write = PlanFileWrite(kApSsidFile, View(ssid));
  const OperationPlan erase = PlanFileDelete(kApKeyFile);
  const OperationPlan plan = PlanFileSequence({write, erase});
  // Three steps of the write, one pause, one step of the delete.
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0], write[0]);
  EXPECT_EQ(plan[2], write[2]);
  EXPECT_EQ(plan[3], (OperationStep{Kind::kPause, {}, 0, 200}));
  EXPECT_EQ(plan[4], erase[0]);
  // The pause stands only between two operations: an empty sequence stays empty, and a single
  // operation comes back unchanged.
  EXPECT_TRUE(PlanFileSequence({}).empty());
  EXPECT_EQ(PlanFileSequence({erase}), erase);
}

TEST(OperationsTest, FirmwareGoesToThePathOfItsModel) {
  const Bytes image{0x01, 0x02, 0xFF};  // sum 0x102
  struct Case {
    bool known;
    uint8_t command;
    std::string_view path;
    int image_pause_ms;
  };
  // A known model takes the file command with a full path, any other the image command with a bare
  // file name. The pause before the image differs too, while the rest of the plan is the same.
  const Case cases[] = {
      {true, CMD_WRITE_FILE, "/sys/mcuimg.bin", 2500},
      {false, CMD_WRITE_IMAGE, "mcuimg.bin", 1000},
  };
  for (const Case& c : cases) {
    const OperationPlan plan = PlanFirmwareUpdate(image, c.known);
    ASSERT_EQ(plan.size(), 5u) << c.known;
    EXPECT_EQ(plan[0].kind, Kind::kSend);
    // The path length byte follows the case: 15 for "/sys/mcuimg.bin", 10 for "mcuimg.bin". The
    // image's sum fills four bytes, high byte first, as 00 00 01 02.
    EXPECT_EQ(plan[0].bytes, Frame(40,
                                   {0x5A, 0x35, 0x77, 0xA5, c.command, 0, 0, 0, 3, 0, 0, 0x01, 0x02,
                                    0, 0, 0, static_cast<uint8_t>(c.path.size())},
                                   c.path))
        << c.known;
    EXPECT_EQ(plan[1], (OperationStep{Kind::kPause, {}, 0, c.image_pause_ms})) << c.known;
    EXPECT_EQ(plan[2], (OperationStep{Kind::kRaw, image, 0, 0})) << c.known;
    EXPECT_EQ(plan[3], (OperationStep{Kind::kPause, {}, 0, 2000})) << c.known;
    // The closing request repeats the image's sum, 0x102, in four bytes after command 0x25 and
    // expects a 10-byte reply.
    EXPECT_EQ(plan[4],
              (OperationStep{
                  Kind::kRequest, {0x5A, 0x35, 0x77, 0xA5, 0x25, 0x00, 0x00, 0x01, 0x02}, 10, 0}))
        << c.known;
  }
}

TEST(OperationsTest, FirmwarePlansShareTheirImage) {
  const auto image = std::make_shared<const Bytes>(Bytes{0x01, 0x02, 0xFF});
  const OperationPlan known = PlanFirmwareUpdate(image, true);
  const OperationPlan other = PlanFirmwareUpdate(image, false);
  for (const OperationPlan* plan : {&known, &other}) {
    ASSERT_EQ(plan->size(), 5u);
    // The same pointer, not just equal bytes, shows that the plan did not copy the image; its own
    // `bytes` stay empty.
    EXPECT_EQ((*plan)[2].shared.get(), image.get());
    EXPECT_TRUE((*plan)[2].bytes.empty());
    EXPECT_EQ((*plan)[2], (OperationStep{Kind::kRaw, *image, 0, 0}));
  }
  // The same steps as a plan made from a copy of the image.
  EXPECT_EQ(known, PlanFirmwareUpdate(ByteView(*image), true));
  // One reference is held by `image` and one by each of the two plans. A plan that kept a second
  // reference, or a copy in place of one, would change the count.
  EXPECT_EQ(image.use_count(), 3);
  // Equal steps send the same bytes, however they hold them.
  EXPECT_NE(known[2], (OperationStep{Kind::kRaw, {0x01, 0x02}, 0, 0}));
}

TEST(OperationsTest, PlansTakeTheirPausesFromTheTable) {
  // In order: after a file header, between files, before the image of a known model, before the
  // image of another model, after the image. All five differ, so a pause taken from the wrong
  // field shows.
  const OperationPauses fast{15, 2, 25, 10, 20};
  const std::string content = "x";
  // The write fills steps 0 to 2, so its own pause is step 1 and the pause between the files is
  // step 3.
  const OperationPlan files = PlanFileSequence(
      {PlanFileWrite(kLocationFile, View(content), fast), PlanFileDelete("/a")}, fast);
  EXPECT_EQ(files[1].pause_ms, 15);
  EXPECT_EQ(files[3].pause_ms, 2);
  EXPECT_EQ(PlanFirmwareUpdate(Bytes{1}, true, fast)[1].pause_ms, 25);
  EXPECT_EQ(PlanFirmwareUpdate(Bytes{1}, false, fast)[1].pause_ms, 10);
  EXPECT_EQ(PlanFirmwareUpdate(Bytes{1}, false, fast)[3].pause_ms, 20);
}

// The 60-byte header of a configuration file of `length` bytes summing to `sum`.
Bytes ConfigHeader(std::string_view path, uint8_t length, uint16_t sum) {
  // One byte holds the length, which limits this helper to contents of 255 bytes. The sum goes in
  // high byte first: 0x324 becomes 03 24.
  return Frame(60,
               {0x5A, 0x35, 0x77, 0xA5, 0x5F, 0, 0, 0, length, 0, 0, static_cast<uint8_t>(sum >> 8),
                static_cast<uint8_t>(sum & 0xFF), 0, 0, 0, static_cast<uint8_t>(path.size())},
               path);
}

Bytes DeleteFrame(std::string_view path) {
  return Frame(40,
               {0x5A, 0x35, 0x77, 0xA5, 0x5D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                static_cast<uint8_t>(path.size())},
               path);
}

// These four builders fill just the fields their kind uses and leave the others zero or empty.
// Step equality covers those too, so a stray reply length or pause in a plan fails the comparison.
OperationStep Send(Bytes frame) {
  return {Kind::kSend, std::move(frame), 0, 0};
}
OperationStep Data(Bytes data) {
  return {Kind::kRaw, std::move(data), 0, 0};
}
OperationStep Wait(int ms) {
  return {Kind::kPause, {}, 0, ms};
}
OperationStep Ask(Bytes frame, size_t reply_length) {
  return {Kind::kRequest, std::move(frame), reply_length, 0};
}

// Each row compares a whole plan with steps written out by hand, so a changed order fails as well
// as a changed byte. Where a key, a key type and an SSID are all given, they go out in that order.
TEST(OperationsTest, EditorPlansStepByStep) {
  const std::string key8 = "abcdefgh";  // sums to 0x324
  // An absent setting produces no step at all, which differs from an open key: that one deletes
  // the key file.
  const struct {
    std::string name;
    OperationPlan plan;
    // The sums are worked out from the data. The static address adds up to 411 + 765 + 362 = 1538,
    // which is 0x602, over its 12 bytes. Port 502 is 0x01F6, sent high byte first, and 0x01 + 0xF6
    // gives 0xF7.
    OperationPlan expected;
  } cases[] = {
      {"access point, WPA/WPA2 key and SSID",
       PlanAccessPoint(KeySetting{kKeyTypeWpa, key8}, "Pla"),
       {Send(ConfigHeader("/local/ap_key.cfg", 8, 0x324)), Wait(1500),
        Data({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), Wait(200),
        Send(ConfigHeader("/local/ap_ssid.cfg", 3, 'P' + 'l' + 'a')), Wait(1500),
        Data({'P', 'l', 'a'})}},
      {"access point, open: the key is deleted, whatever the field held",
       PlanAccessPoint(KeySetting{kKeyTypeOpen, "xyz"}, "A"),
       {Ask(DeleteFrame("/local/ap_key.cfg"), 6), Wait(200),
        Send(ConfigHeader("/local/ap_ssid.cfg", 1, 'A')), Wait(1500), Data({'A'})}},
      {"access point, the SSID alone",
       PlanAccessPoint(std::nullopt, "A"),
       {Send(ConfigHeader("/local/ap_ssid.cfg", 1, 'A')), Wait(1500), Data({'A'})}},
      {"station, WEP: key, key type 01, SSID",
       PlanStation(KeySetting{kKeyTypeWep, key8}, kKeyTypeWep, "S"),
       {Send(ConfigHeader("/local/sta_key.cfg", 8, 0x324)), Wait(1500),
        Data({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), Wait(200),
        Send(ConfigHeader("/local/sta_keyT.cfg", 1, 1)), Wait(1500), Data({0x01}), Wait(200),
        Send(ConfigHeader("/local/sta_ssid.cfg", 1, 'S')), Wait(1500), Data({'S'})}},
      {"station, open: the key deleted, key type 00",
       PlanStation(KeySetting{kKeyTypeOpen, ""}, kKeyTypeOpen, "S"),
       {Ask(DeleteFrame("/local/sta_key.cfg"), 6), Wait(200),
        Send(ConfigHeader("/local/sta_keyT.cfg", 1, 0)), Wait(1500), Data({0x00}), Wait(200),
        Send(ConfigHeader("/local/sta_ssid.cfg", 1, 'S')), Wait(1500), Data({'S'})}},
      {"station, a key without a new key type",
       PlanStation(KeySetting{kKeyTypeWpa, key8}, {}, {}),
       {Send(ConfigHeader("/local/sta_key.cfg", 8, 0x324)), Wait(1500),
        Data({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})}},
      {"static address",
       PlanStaticAddress({192, 168, 1, 50}, {255, 255, 255, 0}, {192, 168, 1, 1}),
       {Send(ConfigHeader("/local/sta_ip.cfg", 12, 0x602)), Wait(1500),
        Data({192, 168, 1, 50, 255, 255, 255, 0, 192, 168, 1, 1})}},
      {"static address off", PlanStaticAddressOff(), {Ask(DeleteFrame("/local/sta_ip.cfg"), 6)}},
      {"Modbus port 502",
       PlanModbusPort(502),
       {Send(ConfigHeader("/local/mbport.cfg", 2, 0xF7)), Wait(1500), Data({0x01, 0xF6})}},
      {"location",
       PlanLocation("Hall"),
       {Send(ConfigHeader("/local/locate.cfg", 4, 'H' + 'a' + 'l' + 'l')), Wait(1500),
        Data({'H', 'a', 'l', 'l'})}},
      {"web key of 3 bytes",
       PlanWebKey("k3y"),
       {Ask({0x5A, 0x35, 0x77, 0xA5, 0x32, 0x03, 'k', '3', 'y'}, 4)}},
      {"Wi-Fi mode, access point",
       PlanWifiMode(kWifiModeAccessPoint),
       {Ask({0x5A, 0x35, 0x77, 0xA5, 0x30, 0x02}, 4)}},
      {"Wi-Fi mode, station",
       PlanWifiMode(kWifiModeStation),
       {Ask({0x5A, 0x35, 0x77, 0xA5, 0x30, 0x00}, 4)}},
      {"reboot", PlanReboot(), {Ask({0x5A, 0x35, 0x77, 0xA5, 0x2D}, 6)}},
      {"locate", PlanLocate(), {Ask({0x5A, 0x35, 0x77, 0xA5, 0x1D}, 6)}},
      {"reset to defaults", PlanResetDefault(), {Ask({0x5A, 0x35, 0x77, 0xA5, 0x5E, 0x01}, 6)}},
  };
  for (const auto& c : cases) {
    // Ends the test at the first plan of the wrong size, since the loop below indexes both lists
    // by the plan's size.
    ASSERT_EQ(c.plan.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.plan.size(); ++i) EXPECT_EQ(c.plan[i], c.expected[i]) << c.name << i;
  }
  // With nothing to change there is nothing to send, not even a pause.
  EXPECT_TRUE(PlanAccessPoint(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(PlanStation(std::nullopt, std::nullopt, std::nullopt).empty());
}

TEST(OperationsTest, EditorPlansKeepTheirPausesFromTheTable) {
  const OperationPauses fast{15, 2, 25, 10, 20};
  const OperationPlan plan =
      PlanStation(KeySetting{kKeyTypeWpa, "abcdefgh"}, kKeyTypeWpa, "S", fast);
  std::vector<int> pauses;
  for (const OperationStep& step : plan) {
    if (step.kind == Kind::kPause) pauses.push_back(step.pause_ms);
  }
  // Three files (key, key type, SSID) give three pauses of 15 between header and data, with a 2
  // between one file and the next.
  EXPECT_EQ(pauses, (std::vector<int>{15, 2, 15, 2, 15}));
  EXPECT_EQ(PlanModbusPort(1, fast)[1].pause_ms, 15);
  EXPECT_EQ(PlanLocation("x", fast)[1].pause_ms, 15);
}

TEST(OperationsTest, AStepNamesItsCommandAndPath) {
  const OperationPlan write = PlanLocation("x");
  EXPECT_EQ(StepCommand(write[0]), CMD_WRITE_FILE);
  EXPECT_EQ(StepPath(write[0]), "/local/locate.cfg");
  // A pause has no bytes to read, so the command is 0 and the path empty.
  EXPECT_EQ(StepCommand(write[1]), 0);
  EXPECT_EQ(StepPath(write[1]), "");
  EXPECT_EQ(StepCommand(write[2]), 0);  // data carry no command, even when they look like one
  EXPECT_EQ(StepPath(PlanFileDelete("/local/sta_ip.cfg")[0]), "/local/sta_ip.cfg");
  EXPECT_EQ(StepPath(PlanFirmwareUpdate(Bytes{1}, false)[0]), "mcuimg.bin");
  EXPECT_EQ(StepCommand(PlanReboot()[0]), CMD_REBOOT);
  // The reboot frame has only 5 bytes and ends before the path length field.
  EXPECT_EQ(StepPath(PlanReboot()[0]), "");
  // A path length beyond the frame stops at the frame's end.
  OperationStep odd = PlanFileDelete("/a")[0];
  // Byte 16 is the low byte of the path length. The frame now claims 200 bytes of path but holds
  // 40 - 17 = 23, and those 23 are what comes back.
  odd.bytes[16] = 200;
  EXPECT_EQ(StepPath(odd).size(), 40u - 17u);
  // Now the header is complete but no byte of the path is left.
  odd.bytes.resize(17);
  EXPECT_EQ(StepPath(odd), "");
  // The magic alone: the command would be byte 4, just past the end.
  odd.bytes.resize(4);
  EXPECT_EQ(StepCommand(odd), 0);
}

TEST(OperationsTest, KeyTypesOfTheLinkRecordBytes) {
  struct Case {
    uint8_t byte;
    uint8_t ap;
    uint8_t sta;
  };
  // The two readings part only at byte 1, which is WPA for the access point and WEP for the
  // station. The rows with 3 and 0xFF check that larger values count as WPA for both.
  const Case cases[] = {
      {0, kKeyTypeOpen, kKeyTypeOpen},  {1, kKeyTypeWpa, kKeyTypeWep},
      {2, kKeyTypeWpa, kKeyTypeWpa},    {3, kKeyTypeWpa, kKeyTypeWpa},
      {0xFF, kKeyTypeWpa, kKeyTypeWpa},
  };
  for (const Case& c : cases) {
    // The int makes a failure print the byte as a number instead of a character.
    EXPECT_EQ(ApKeyTypeOf(c.byte), c.ap) << int{c.byte};
    EXPECT_EQ(StaKeyTypeOf(c.byte), c.sta) << int{c.byte};
  }
}

}  // namespace
}  // namespace kvr
