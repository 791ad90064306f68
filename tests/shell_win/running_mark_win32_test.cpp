// The desktop program's running mark, as the installer looks for it: there while held, gone
// when its holder ends.
#include "shell_win/running_mark_win32.h"

#include <gtest/gtest.h>

#include <optional>

namespace kvr {
namespace {

TEST(RunningMarkTest, ExistsExactlyWhileHeld) {
  ASSERT_FALSE(AppRunningMarkExists()) << "another program holds the mark";
  std::optional<RunningMark> mark;
  mark.emplace();
  EXPECT_TRUE(mark->Held());
  EXPECT_TRUE(AppRunningMarkExists());
  {
    // A second program of ours sees the same mark and can hold it as well.
    const RunningMark second;
    EXPECT_TRUE(second.Held());
  }
  EXPECT_TRUE(AppRunningMarkExists());
  mark.reset();
  EXPECT_FALSE(AppRunningMarkExists());
}

}  // namespace
}  // namespace kvr
