// The flash directory's POSIX-only hazards: FIFOs someone left where the device keeps its files;
// the journal's mode.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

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

// The journal is its owner's only, and it does not grow without end: at its size it becomes the
// old journal and a new one begins.
TEST_F(SimFlashDirTest, TheJournalIsPrivateAndRotatesAtItsSize) {
  FlashStore flash(dir_.string());
  ASSERT_TRUE(flash.Ok());
  // A journal left readable by others (as it used to be made) is made private.
  { std::ofstream(dir_ / "journal.log") << "before\n"; }
  ::chmod((dir_ / "journal.log").c_str(), 0644);
  flash.AppendJournal("first");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "journal.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string line(1000, 'j');
  const size_t lines = 3 * kMaxJournalBytes / line.size();
  for (size_t i = 0; i < lines; ++i) flash.AppendJournal(line);
  const auto size = std::filesystem::file_size(dir_ / "journal.log");
  const auto old_size = std::filesystem::file_size(dir_ / "journal.old.log");
  EXPECT_LE(size, kMaxJournalBytes + line.size() + 1);
  EXPECT_GE(old_size, kMaxJournalBytes);
  EXPECT_LE(old_size, kMaxJournalBytes + line.size() + 1);
  for (const char* name : {"journal.log", "journal.old.log"}) {
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Neither journal is a device file.
  EXPECT_FALSE(FlashStore::SplitDevicePath("/journal.old.log"));
  EXPECT_FALSE(flash.Write("/JOURNAL.OLD.LOG", Bytes{1}));
  // And neither counts against the flash.
  ASSERT_TRUE(flash.Write("/local/locate.cfg", Bytes(100, 1)));
  EXPECT_EQ(flash.UsedBytes(), 100u);
  EXPECT_EQ(flash.UsedBytes("/local/locate.cfg"), 0u);
}

}  // namespace
}  // namespace kvr::sim
