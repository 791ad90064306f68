// The setup page beside our other programs: it holds its device's shared lock for each connection
// and for a whole transfer, header to data, and a device another program holds is busy for it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/text.h"
#include "setup_page/file_transfer.h"
#include "tests/setup_editors/editor_fixture.h"
#include "tests/support/fake_shared_locks.h"

namespace kvr::testing {
namespace {

class PageDeviceLock : public EditorFixture {
 protected:
  uint32_t Device() const { return *ParseIpv4(kDeviceIp); }

  FakeSharedLocks locks;
  SetupExchange locked{session, state, loop, tcp, dialogs, view, log, &locks};
  SetupContext locked_ctx{session, state, loop, tcp, dialogs, view, log, locked};
};

TEST_F(PageDeviceLock, AFileIsWrittenUnderOneHoldFromItsHeaderToItsData) {
  ScriptFileWrite();
  std::optional<bool> held_in_pause;
  loop.PostAfter(100, [&] { held_in_pause = locks.held.count(Device()) == 1; });
  WriteDeviceFile(locked_ctx, "/local/locate.cfg", BytesOf("Hall"));

  ASSERT_EQ(tcp.connections.size(), 2u);
  EXPECT_EQ(Written(1), BytesOf("Hall"));
  ASSERT_TRUE(held_in_pause.has_value()) << "no event ran during the pause";
  EXPECT_TRUE(*held_in_pause);
  EXPECT_EQ(locks.takes, 1) << "never let go between the header and the data";
  EXPECT_TRUE(locks.held.empty());
}

TEST_F(PageDeviceLock, ARequestHoldsTheDeviceForItsConnectionOnly) {
  ScriptStatusReply(CMD_LOCATE);
  locked.SendLocate();
  ASSERT_EQ(tcp.connections.size(), 1u);
  EXPECT_EQ(locks.takes, 1);
  EXPECT_TRUE(locks.held.empty());
  // Presence checks likewise.
  EXPECT_EQ(locked.AcceptsConnection(100), std::optional<bool>(false));
  EXPECT_EQ(locks.takes, 2);
  EXPECT_TRUE(locks.held.empty());
}

TEST_F(PageDeviceLock, ADeviceAnotherProgramHoldsIsBusyAndNothingIsSent) {
  locks.others.insert(Device());
  ScriptStatusReply(CMD_LOCATE);
  // Requests are dropped as while the page's client is busy.
  locked.SendLocate();
  locked.SendLink();
  EXPECT_EQ(locked.AcceptsConnection(100), std::nullopt);
  EXPECT_THROW(locked.SendRaw(BytesOf("Hall"), {}), TransferError);
  // A file: refused before its header, with the busy text.
  try {
    WriteDeviceFile(locked_ctx, "/local/locate.cfg", BytesOf("Hall"));
    ADD_FAILURE() << "written";
  } catch (const TransferError& e) {
    EXPECT_EQ(std::string(e.what()), kDeviceBusyText);
  }
  EXPECT_TRUE(tcp.connections.empty());
  EXPECT_EQ(tcp.connect_attempts, 0);
  EXPECT_FALSE(state.TransferInProgress);
  EXPECT_FALSE(state.ConnectionOpen);

  // Once it is free again, the page goes on as ever.
  locks.others.clear();
  locked.SendLocate();
  EXPECT_EQ(tcp.connections.size(), 1u);
}

}  // namespace
}  // namespace kvr::testing
