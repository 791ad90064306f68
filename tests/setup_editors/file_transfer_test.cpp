// Writing one device file: header, pause, data, and what the gauge and status bar show meanwhile.

#include <numeric>
#include <string>

#include "setup_page/file_transfer.h"
#include "tests/setup_editors/editor_fixture.h"

namespace kvr::testing {
namespace {

// Gives 3, 10, 17 and so on, wrapping at 256. Neighbouring bytes differ, so a repeated or shifted
// byte shows up when the data is compared.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

TEST_F(EditorFixture, WriteSendsHeaderPausesThenSendsTheData) {
  const std::vector<uint8_t> content{0xFF, 0xFF, 0x01};
  ScriptFileWrite();
  WriteDeviceFile(ctx, "/local/sta_keyT.cfg", content);

  ASSERT_EQ(tcp.connections.size(), 2u);
  // The checksum is the sum of the content bytes: 0xFF + 0xFF + 0x01 = 0x1FF. The total does not
  // fit in one byte, so a sum cut to eight bits would fail here.
  ExpectHeader(Written(0), 0x5F, "/local/sta_keyT.cfg", 3, 0x1FF, 60);
  // Looks at the raw bytes to pin the checksum's order, highest byte first.
  EXPECT_EQ(std::vector<uint8_t>(Written(0).begin() + 9, Written(0).begin() + 13),
            (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xFF}));
  EXPECT_EQ(Written(0)[16], 19);
  EXPECT_EQ(Written(1), content);
  ASSERT_EQ(loop.sleeps.size(), 1u);
  // The pause comes after the header and before the data connection, with the length shown.
  EXPECT_EQ(loop.sleeps[0], (RecordedSleep{1500, 1, true, "Transfer Length => 3"}));
  EXPECT_EQ(view.status_history, (std::vector<std::string>{"Send FileName: /local/sta_keyT.cfg",
                                                           "Transfer Length => 3"}));
  EXPECT_EQ(view.gauge_color, kRed);
  EXPECT_EQ(state.PendingCommand, 0);
  EXPECT_FALSE(state.TransferInProgress);
}

TEST_F(EditorFixture, WritePausesAsThePagesTableSays) {
  ctx.pauses.file_write_ms = 7;
  ScriptFileWrite();
  WriteDeviceFile(ctx, "/local/locate.cfg", BytesOf("Hall"));
  ASSERT_EQ(loop.sleeps.size(), 1u);
  EXPECT_EQ(loop.sleeps[0], (RecordedSleep{7, 1, true, "Transfer Length => 4"}));
  EXPECT_EQ(Written(1), BytesOf("Hall"));
}

TEST_F(EditorFixture, GaugeForThreeChunks) {
  const auto content = Pattern(2500);
  ScriptFileWrite();
  WriteDeviceFile(ctx, "/local/locate.cfg", content);

  // 2500 bytes split into two full chunks of 1024 and a rest of 452.
  EXPECT_EQ(tcp.connections[1].write_sizes, (std::vector<size_t>{1024, 1024, 452}));
  EXPECT_EQ(Written(1), content);
  // The maximum is the length less one chunk, 2500 - 1024 = 1476, so the last position lies beyond
  // it.
  EXPECT_EQ(view.gauge_max, 1476);
  // Reset to 0, then the end of each chunk.
  EXPECT_EQ(view.gauge_positions, (std::vector<int64_t>{0, 1024, 2048, 2500}));
  EXPECT_EQ(view.repaints, 1);
}

TEST_F(EditorFixture, RepaintsEverySixtyFourChunks) {
  // 64 chunks of 1024 are 65536 bytes. The 10 extra bytes start a further chunk at offset 196608,
  // which brings the fourth repaint.
  const auto content = Pattern(3 * 65536 + 10);
  ScriptFileWrite();
  WriteDeviceFile(ctx, "/local/locate.cfg", content);
  EXPECT_EQ(view.repaints, 4);  // offsets 0, 65536, 131072 and 196608
  EXPECT_EQ(view.gauge_positions.back(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(view.gauge_max, static_cast<int64_t>(content.size() - 1024));
  EXPECT_EQ(Written(1), content);
}

TEST_F(EditorFixture, UnreachableHeaderIsDroppedButTheDataStillGoes) {
  FakePeer refused;
  refused.refuse = true;
  tcp.Script(refused);
  tcp.ScriptSink();
  WriteDeviceFile(ctx, "/local/locate.cfg", BytesOf("Hall"));
  // The refused attempt still has an entry, with nothing written, so the data stays at index 1.
  ASSERT_EQ(tcp.connections.size(), 2u);
  EXPECT_TRUE(Written(0).empty());
  EXPECT_EQ(Written(1), BytesOf("Hall"));
}

TEST_F(EditorFixture, RefusedDataConnectionThrowsAndReleasesThePage) {
  // Only the header's connection is scripted. A failed header is tolerated, as the test above
  // shows, but a failed data connection must reach the caller as an exception.
  tcp.ScriptSink();
  EXPECT_THROW(WriteDeviceFile(ctx, "/local/locate.cfg", BytesOf("Hall")), TransferError);
  EXPECT_FALSE(state.TransferInProgress);
  EXPECT_FALSE(state.ConnectionOpen);
}

}  // namespace
}  // namespace kvr::testing
