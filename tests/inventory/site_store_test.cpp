// The site store on a real database file: what each recording path keeps, the history it makes,
// the expected set, sharing one file between programs, the file's privacy, and that no key ever
// reaches the database or its log.

#include "inventory/site_store.h"
#include "inventory/job_recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "inventory/sqlite_db.h"
#include "inventory/store_file.h"
#include "protocol/text.h"
#include "tests/inventory/store_test_support.h"
#include "tests/kvrctl/link_reply_builder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kvr::inventory {
namespace {

using kvr::testing::FileBytes;
using kvr::testing::LinkFields;
using kvr::testing::ScratchFolder;

constexpr uint32_t kAddress = 0x7F000601;  // 127.0.6.1

DeviceInfo Record(const LinkFields& f) {
  return ParseLinkReply(testing::BuildLinkReply(f));
}

LinkFields Device(uint8_t last, const std::string& location = "Hall A") {
  LinkFields f;
  f.address = {127, 0, 6, last};
  f.mac = {0x02, 0x5E, 0x91, 0xC3, 0x60, last};
  f.location = location;
  return f;
}

fleet::Job LinkedJob(const LinkFields& f) {
  fleet::Job job;
  job.address = (127u << 24) | (6u << 8) | f.address[3];
  job.link = Record(f);
  return job;
}

class SiteStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path DbPath() const { return folder_.path() / "kvr" / kStoreFileName; }
  std::unique_ptr<SiteStore> Open() {
    return std::make_unique<SiteStore>(DbPath(), [this] { return now_; });
  }
  ScratchFolder folder_;
  int64_t now_ = 1798800000000;  // 2027-01-01T12:00:00Z
};

TEST_F(SiteStoreTest, SitesAreKeptByNameWithRangesAdapterAndNotes) {
  {
    auto store = Open();
    store->AddSite("Plant 4", {"10.0.0.0/24", "10.0.1.20-40"}, "eth1", "gate code at the office");
    store->AddSite("Annex", {"192.168.5.0/24"}, std::nullopt, "");
    EXPECT_THROW(store->AddSite("Annex", {"10.9.9.0/24"}, std::nullopt, ""), StoreError);
    EXPECT_THROW(store->AddSite("", {"10.9.9.0/24"}, std::nullopt, ""), StoreError);
  }
  auto store = Open();  // a later run
  const auto sites = store->Sites();
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].name, "Annex");
  EXPECT_FALSE(sites[0].adapter);
  const auto plant = store->FindSite("Plant 4");
  ASSERT_TRUE(plant);
  EXPECT_EQ(plant->ranges, (std::vector<std::string>{"10.0.0.0/24", "10.0.1.20-40"}));
  EXPECT_EQ(plant->adapter, "eth1");
  EXPECT_EQ(plant->notes, "gate code at the office");
  EXPECT_FALSE(store->FindSite("plant 4"));
}

TEST_F(SiteStoreTest, ScansMakeFirstSeenLastSeenAndAddressChanges) {
  auto store = Open();
  const Site site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  const int64_t scan1 =
      store->StartJob(site.id, "scan", {"127.0.6.0/24"}, nlohmann::json::object());
  store->RecordFound(site.id, scan1, kAddress, Record(Device(1)));
  store->FinishJob(scan1, "done");

  now_ += 60000;
  const int64_t scan2 =
      store->StartJob(site.id, "scan", {"127.0.6.0/24"}, nlohmann::json::object());
  LinkFields moved = Device(1, "Hall B");
  moved.address = {127, 0, 6, 9};
  store->RecordFound(site.id, scan2, 0x7F000609, Record(moved));

  const auto devices = store->Devices(site.id);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].mac, "02:5E:91:C3:60:01");
  EXPECT_EQ(devices[0].address, "127.0.6.9");
  EXPECT_EQ(devices[0].location, "Hall B");
  EXPECT_EQ(devices[0].first_seen_ms, now_ - 60000);
  EXPECT_EQ(devices[0].last_seen_ms, now_);
  EXPECT_EQ(devices[0].firmware, "V01.07");

  const auto history = store->History("02:5e:91:c3:60:01");
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].kind, "first seen");
  EXPECT_EQ(history[0].after, "127.0.6.1");
  EXPECT_EQ(history[1].kind, "setting");
  EXPECT_EQ(history[1].field, "location");
  EXPECT_FALSE(history[1].before);  // its first value
  EXPECT_EQ(history[2].kind, "address");
  EXPECT_EQ(history[2].before, "127.0.6.1");
  EXPECT_EQ(history[2].after, "127.0.6.9");
  EXPECT_EQ(history[2].seen_job_id, scan2);
  EXPECT_EQ(history[3].field, "location");
  EXPECT_EQ(history[3].before, "Hall A");
  EXPECT_EQ(history[3].after, "Hall B");
  EXPECT_FALSE(history[3].job_id);  // a scan sees changes, it makes none
  // By the address it was last seen at, too.
  EXPECT_EQ(store->History("127.0.6.9").size(), 4u);
  EXPECT_TRUE(store->History("127.0.6.1").empty());
  EXPECT_THROW(store->History("pump room"), StoreError);
}

TEST_F(SiteStoreTest, JobsMakeTheChangesTheyCausedTheirOwn) {
  auto store = Open();
  const Site site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  // A baseline look.
  const int64_t info = store->StartJob(site.id, "info", {"127.0.6.1"}, nlohmann::json::object());
  store->RecordResult(site.id, info, LinkedJob(Device(1)), "info");

  // A firmware update that the device's record after its reboot proves.
  now_ += 1000;
  const int64_t update = store->StartJob(site.id, "firmware", {"127.0.6.1"}, {{"version", "2.1"}});
  fleet::Job firmware = LinkedJob(Device(1));
  LinkFields after = Device(1);
  after.fw_major = 2;
  after.fw_minor = 1;
  firmware.relink = Record(after);
  store->RecordResult(site.id, update, firmware, "firmware");

  // A settings job that wrote a file the device takes at its next reboot...
  now_ += 1000;
  const int64_t set = store->StartJob(site.id, "set", {"127.0.6.1"}, {{"location", "Dock 3"}});
  fleet::Job written = LinkedJob(after);
  written.diff = {{"location", "Hall A", "Dock 3", false}};
  written.pending_reboot = true;
  store->RecordResult(site.id, set, written, "set");
  // ...which a later scan sees.
  now_ += 1000;
  const int64_t scan = store->StartJob(site.id, "scan", {"127.0.6.0/24"}, nlohmann::json::object());
  after.location = "Dock 3";
  store->RecordFound(site.id, scan, kAddress, Record(after));

  const auto history = store->History("02:5E:91:C3:60:01");
  std::vector<HistoryEntry> changes;
  for (const auto& e : history) {
    if (e.before) changes.push_back(e);
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].kind, "firmware");
  EXPECT_EQ(changes[0].before, "V01.07");
  EXPECT_EQ(changes[0].after, "V02.01");
  EXPECT_EQ(changes[0].job_id, update);
  EXPECT_EQ(changes[0].job_kind, "firmware");
  EXPECT_EQ(changes[1].field, "location");
  EXPECT_EQ(changes[1].after, "Dock 3");
  EXPECT_EQ(changes[1].job_id, set);        // written by the set job...
  EXPECT_EQ(changes[1].seen_job_id, scan);  // ...seen by the scan
  EXPECT_EQ(changes[1].at_ms, now_);

  // Each job's results, as kvrctl --json prints them.
  const auto results = store->JobResults(update);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["operation"], "firmware");
  EXPECT_EQ(results[0]["firmware_before"], "V01.07");
  const auto jobs = store->Jobs(10);
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].id, scan);
  EXPECT_EQ(jobs[1].options, nlohmann::json({{"location", "Dock 3"}}));
  EXPECT_EQ(jobs[3].results, 1);
}

TEST_F(SiteStoreTest, AFailedLinkRecordsTheResultAndNoDevice) {
  auto store = Open();
  const Site site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  const int64_t job_id =
      store->StartJob(site.id, "reboot", {"127.0.6.1"}, nlohmann::json::object());
  fleet::Job job;
  job.address = kAddress;
  job.failed = true;
  job.error = "link: no reply";
  store->RecordResult(site.id, job_id, job, "reboot");
  EXPECT_TRUE(store->Devices(site.id).empty());
  const auto results = store->JobResults(job_id);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["ok"], false);
  EXPECT_EQ(results[0]["error"], "link: no reply");
}

TEST_F(SiteStoreTest, ExpectedDevicesAreFoundOrMissing) {
  auto store = Open();
  const Site site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  const int64_t scan = store->StartJob(site.id, "scan", {}, nlohmann::json::object());
  for (uint8_t i = 1; i <= 3; ++i)
    store->RecordFound(site.id, scan, kAddress + i - 1, Record(Device(i)));
  store->NameDevice(site.id, "02:5E:91:C3:60:02", "Pump room", {"water", "north"});
  // One expected device never seen yet, typed with dashes and in lower case.
  store->SetExpected(site.id, {"02:5E:91:C3:60:01", "02:5E:91:C3:60:02", "02-5e-91-c3-60-09"});
  EXPECT_THROW(store->SetExpected(site.id, {"not a mac"}), StoreError);

  const auto status = store->CheckExpected(site.id, {"02:5E:91:C3:60:01", "02:5E:91:C3:60:03"});
  EXPECT_EQ(status.expected(), 3u);
  ASSERT_EQ(status.found.size(), 1u);
  EXPECT_EQ(status.found[0].mac, "02:5E:91:C3:60:01");
  ASSERT_EQ(status.missing.size(), 2u);
  EXPECT_EQ(status.missing[0].name, "Pump room");
  EXPECT_EQ(status.missing[0].tags, (std::vector<std::string>{"water", "north"}));
  EXPECT_EQ(status.missing[0].last_seen_ms, now_);
  EXPECT_EQ(status.missing[1].mac, "02:5E:91:C3:60:09");
  EXPECT_FALSE(status.missing[1].last_seen_ms);
  // Setting the expected set again replaces it.
  store->SetExpected(site.id, {"02:5E:91:C3:60:03"});
  EXPECT_EQ(store->CheckExpected(site.id, {}).missing.size(), 1u);
}

// What a site's devices are counted against: its newest complete scan of its own ranges.
TEST_F(SiteStoreTest, TheLastScanIsTheNewestCompleteOneOfTheSitesRanges) {
  auto store = Open();
  const Site site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  EXPECT_FALSE(store->LastScanOf(site.id));
  struct Scan {
    std::vector<std::string> ranges;
    std::string state;
    uint8_t devices;
  };
  const std::vector<Scan> scans = {
      {{"127.0.6.0/24"}, "done", 3},     // the one counted
      {{"127.0.6.0/24"}, "failed", 1},   // incomplete
      {{"127.0.6.1"}, "done", 1},        // part of the site only
      {{"127.0.6.0/24"}, "running", 0},  // not ended
  };
  int64_t counted = 0;
  for (const Scan& scan : scans) {
    now_ += 1000;
    const int64_t id = store->StartJob(site.id, "scan", scan.ranges, nlohmann::json::object());
    for (uint8_t i = 1; i <= scan.devices; ++i) {
      store->RecordFound(site.id, id, kAddress + i - 1, Record(Device(i)));
    }
    if (scan.state != "running") store->FinishJob(id, scan.state);
    if (counted == 0) counted = id;
  }
  const auto last = store->LastScanOf(site.id);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->job_id, counted);
  EXPECT_EQ(last->macs.size(), 3u);
}

// Another program holds the write lock for a moment: a recording waits for it instead of failing.
TEST_F(SiteStoreTest, ARecordingWaitsForAnotherProgramsTransaction) {
  auto store = Open();
  const Site site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  const int64_t scan = store->StartJob(site.id, "scan", {}, nlohmann::json::object());
  SqliteDb other(StorePathText(DbPath()), false);
  other.Exec("BEGIN IMMEDIATE");
  other.Exec("UPDATE sites SET notes = 'held' WHERE id = 1");
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("COMMIT");
  });
  EXPECT_NO_THROW(store->RecordFound(site.id, scan, kAddress, Record(Device(1))));
  release.join();
  EXPECT_EQ(store->Devices(site.id).size(), 1u);
  EXPECT_EQ(store->FindSite("Plant")->notes, "held");
}

// Keys that the devices report and that jobs write, through every recording path: none of them
// is anywhere in the database or its write-ahead log, while open or after.
TEST_F(SiteStoreTest, NoKeyReachesTheDatabaseOrItsLog) {
  const std::vector<std::string> keys = {"ApKey-Zq81x", "StaKey-Wm44p", "WebKey-Rt09c"};
  LinkFields f = Device(1);
  f.ap_key_type = 2;
  f.ap_key = keys[0];
  f.sta_key = keys[1];
  auto store = Open();
  const Site site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  const int64_t scan = store->StartJob(site.id, "scan", {}, nlohmann::json::object());
  store->RecordFound(site.id, scan, kAddress, Record(f));
  for (const char* operation : {"info", "locate", "reboot", "reset-defaults"}) {
    const int64_t id = store->StartJob(site.id, operation, {"127.0.6.1"}, nlohmann::json::object());
    store->RecordResult(site.id, id, LinkedJob(f), operation);
  }
  // A settings job that writes new keys, one pending and one read back after its reboot.
  for (bool reboot : {false, true}) {
    const int64_t id = store->StartJob(site.id, "set", {"127.0.6.1"}, {{"sta_key", "(new key)"}});
    fleet::Job set = LinkedJob(f);
    set.diff = {{"sta_key", "", "", true},
                {"web_key", "", "", true},
                {"location", "Hall A", "Gate", false}};
    LinkFields after = f;
    after.sta_key = keys[0];
    after.location = "Gate";
    if (reboot) {
      set.relink = Record(after);
      set.verified = true;
    } else {
      set.pending_reboot = true;
    }
    store->RecordResult(site.id, id, set, "set");
  }
  const int64_t update =
      store->StartJob(site.id, "firmware", {"127.0.6.1"}, nlohmann::json::object());
  fleet::Job firmware = LinkedJob(f);
  firmware.relink = Record(f);
  store->RecordResult(site.id, update, firmware, "firmware");

  std::filesystem::path wal = DbPath();
  wal += "-wal";
  auto search = [&](const std::string& when) {
    for (const auto& file : {DbPath(), wal}) {
      const std::string bytes = FileBytes(file);
      for (const std::string& key : keys) {
        EXPECT_EQ(bytes.find(key), std::string::npos) << key << " in " << file << " " << when;
      }
    }
  };
  ASSERT_FALSE(FileBytes(wal).empty());
  // The location is there, so the search looks where the records are.
  EXPECT_NE(FileBytes(wal).find("Gate"), std::string::npos);
  search("while open");
  store.reset();
  EXPECT_NE(FileBytes(DbPath()).find("Gate"), std::string::npos);
  search("after closing");
}

TEST_F(SiteStoreTest, TheStoreIsWrittenAheadAndOfThisVersion) {
  auto store = Open();
  EXPECT_EQ(store->SchemaVersion(), 2);
  SqliteDb raw(StorePathText(DbPath()), false);
  Statement mode(raw, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.Step());
  EXPECT_EQ(mode.Text(0), "wal");
}

#ifndef _WIN32
TEST_F(SiteStoreTest, TheFileAndItsFolderAreTheUsersAlone) {
  auto store = Open();
  const auto site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  store->RecordFound(site.id, store->StartJob(site.id, "scan", {}, nlohmann::json::object()),
                     kAddress, Record(Device(1)));
  struct stat st {};
  ASSERT_EQ(::stat(DbPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = DbPath();
    file += suffix;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(SiteStoreTest, AWiderFileIsNarrowedAndALinkRefused) {
  std::filesystem::create_directories(DbPath().parent_path());
  { std::ofstream(DbPath()).flush(); }
  ::chmod(DbPath().c_str(), 0644);
  Open();
  struct stat st {};
  ASSERT_EQ(::stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto elsewhere = folder_.path() / "elsewhere.db";
  std::filesystem::remove(DbPath());
  std::filesystem::create_symlink(elsewhere, DbPath());
  EXPECT_THROW(Open(), StoreError);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}
#endif

TEST(StorePath, TheConfigurationDirectory) {
#ifdef _WIN32
  const auto path = DefaultStorePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), kStoreFileName);
  EXPECT_EQ(path->parent_path().filename(), "kvr");
#else
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(DefaultStorePath(), std::filesystem::path("/tmp/cfg/kvr/sites.db"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // ignored, as the base directory rules say
  ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(DefaultStorePath(),
            std::filesystem::path(std::getenv("HOME")) / ".config" / "kvr" / "sites.db");
  if (saved_xdg) {
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
#endif
}

}  // namespace
}  // namespace kvr::inventory

namespace kvr::inventory {
namespace {

// The one recording kvrctl's commands and the dashboard's jobs go through.
TEST_F(SiteStoreTest, AJobRecordingKeepsTheJobItsResultsAndHowItEnded) {
  auto store = Open();
  const Site site = store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  std::vector<std::string> failures;
  auto failed = [&](const StoreError& e) { failures.push_back(e.what()); };
  {
    JobRecording scan(store.get(), site.id, "scan", {"127.0.6.0/24"}, {{"retries", 1}}, failed);
    ASSERT_TRUE(scan.active());
    scan.Found({kAddress, Record(Device(1))});
    scan.Finish("done");
    fleet::Job job = LinkedJob(Device(2));
    JobRecording info(store.get(), site.id, "info", {"127.0.6.2"}, nlohmann::json::object(),
                      failed);
    info.Result(job);
    info.Finish("failed");
  }
  const auto jobs = store->Jobs(10);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].kind, "scan");
  EXPECT_EQ(jobs[1].state, "done");
  EXPECT_EQ(jobs[1].options, (nlohmann::json{{"retries", 1}}));
  EXPECT_EQ(jobs[0].kind, "info");
  EXPECT_EQ(jobs[0].state, "failed");
  EXPECT_EQ(jobs[0].results, 1);
  EXPECT_EQ(store->Devices(site.id).size(), 2u);
  EXPECT_TRUE(failures.empty());

  // Without a store nothing is recorded; a store that refuses is told once per failed call and
  // the recording stays inactive.
  JobRecording none(nullptr, site.id, "scan", nlohmann::json::array(), {}, failed);
  EXPECT_FALSE(none.active());
  none.Finish("done");
  JobRecording refused(store.get(), site.id + 99, "scan", nlohmann::json::array(), {}, failed);
  EXPECT_FALSE(refused.active());
  refused.Found({kAddress, Record(Device(3))});
  refused.Finish("done");
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(store->Jobs(10).size(), 2u);
}

}  // namespace
}  // namespace kvr::inventory

#ifndef _WIN32
#include <sys/wait.h>

namespace kvr::inventory {
namespace {

// A program with several stores on one file (the dashboard: one per job and one for its
// requests): opening another keeps the locks of those already open. Without them another program
// takes itself for the file's last user when it closes, checkpoints and removes the write-ahead
// log under the open stores, and their next write finds the database malformed.
TEST_F(SiteStoreTest, OpeningAnotherStoreKeepsTheLocksOfTheOpenOnes) {
  auto store = Open();
  store->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "");
  {
    auto job = Open();  // a job's own, opened, used and closed while the first stays open
    job->AddSite("Yard", {"127.0.7.0/24"}, std::nullopt, "");
  }
  // Another program writes and closes: this one again, a fresh process (a forked copy would
  // take SQLite's table of the files this process has open with it).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("KVR_STORE_HELPER_DB", DbPath().c_str(), 1);
    ::execl("/proc/self/exe", "site_store_test", "--gtest_filter=StoreHelper.AddsASiteAndCloses",
            static_cast<char*>(nullptr));
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char* name : {"Gate", "Shed", "Roof"}) {
    EXPECT_NO_THROW(store->AddSite(name, {"127.0.9.0/24"}, std::nullopt, "")) << name;
  }
  EXPECT_EQ(store->Sites().size(), 6u);
  SqliteDb check(StorePathText(DbPath()), false);
  Statement integrity(check, "PRAGMA integrity_check");
  ASSERT_TRUE(integrity.Step());
  EXPECT_EQ(integrity.Text(0), "ok");
}

// The other program of the case above; it runs only when that case starts it.
TEST(StoreHelper, AddsASiteAndCloses) {
  const char* path = std::getenv("KVR_STORE_HELPER_DB");
  if (path == nullptr) GTEST_SKIP() << "started by OpeningAnotherStoreKeepsTheLocksOfTheOpenOnes";
  SiteStore other(path);
  other.AddSite("Dock", {"127.0.8.0/24"}, std::nullopt, "");
  EXPECT_EQ(other.Sites().size(), 3u);
}

}  // namespace
}  // namespace kvr::inventory
#endif
