// The flash directory's POSIX-only hazards: FIFOs someone left where the device keeps its files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "protocol/config_files.h"
#include "sim/flash_store.h"
#include "sim/sim_settings.h"
#include "tests/sim/flash_dir_fixture.h"

namespace kvr::sim {
namespace {

TEST_F(SimFlashDirTest, AFifoInTheFlashIsNeverWaitedOn) {
  FlashStore flash(dir_.string());
  ASSERT_TRUE(flash.Ok());
  std::filesystem::create_directories(dir_ / "local");
  for (const char* name : {"local/locate.cfg", "local/mbport.cfg.part", "journal.log"}) {
    ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0600), 0) << name;
  }
  // Blocking here would hang the test: let the alarm end it instead.
  ::alarm(20);
  EXPECT_FALSE(flash.Read(kLocationFile));
  EXPECT_EQ(LoadSettings(flash).location, "");
  EXPECT_FALSE(flash.Write(kModbusPortFile, EncodeModbusPortFile(1502)));
  flash.AppendJournal("line");
  ::alarm(0);
}

}  // namespace
}  // namespace kvr::sim
