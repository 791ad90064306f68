// The site store's migrations: a database of every earlier version, with data, comes up to this
// program's version with its data kept; a database of a later version is refused untouched.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "inventory/schema.h"
#include "inventory/site_store.h"
#include "inventory/sqlite_db.h"
#include "inventory/store_file.h"
#include "tests/inventory/store_test_support.h"

namespace kvr::inventory {
namespace {

using kvr::testing::ScratchFolder;

struct VersionFixture {
  std::function<void(SqliteDb&)> fill;    // rows as a program of that version wrote them
  std::function<void(SiteStore&)> check;  // what the migrated store shows of them
};

// One fixture per earlier version. A new version adds the fixture of the version before it.
const std::map<int, VersionFixture>& Fixtures() {
  static const std::map<int, VersionFixture> fixtures = {
      // A new file: nothing to keep, every table made.
      {0, {[](SqliteDb&) {}, [](SiteStore& store) { EXPECT_TRUE(store.Sites().empty()); }}},
      // Version 1: a site with a named, expected device, its settings, history and a job.
      {1,
       {[](SqliteDb& db) {
          db.Exec(
              "INSERT INTO sites (id, name, ranges, adapter, notes, created_ms) VALUES (1, "
              "'Plant 4', '[\"10.0.0.0/24\"]', 'eth1', 'gate code', 1798800000000);"
              "INSERT INTO jobs (id, site_id, kind, targets, options, started_ms, ended_ms, "
              "state) VALUES (7, 1, 'set', '[\"10.0.0.5\"]', '{\"location\":\"Pump room\"}', "
              "1798800001000, 1798800002000, 'done');"
              "INSERT INTO devices (id, site_id, mac, name, tags, expected, first_seen_ms, "
              "last_seen_ms, address, model_code, firmware) VALUES (3, 1, "
              "'02:5E:91:C3:60:05', 'Pump', '[\"north\",\"water\"]', 1, 1798800000000, "
              "1798800002000, '10.0.0.5', 3, '2.1');"
              "INSERT INTO settings (device_id, field, value) VALUES (3, 'location', 'Pump "
              "room'), (3, 'sta_ssid', 'plant');"
              "INSERT INTO events (device_id, at_ms, job_id, seen_job_id, kind, field, old, new) "
              "VALUES (3, 1798800000000, NULL, 7, 'first seen', '', NULL, '10.0.0.5'), (3, "
              "1798800002000, 7, 7, 'setting', 'location', 'Hall', 'Pump room');"
              "INSERT INTO job_results (job_id, address, mac, ok, result, at_ms) VALUES (7, "
              "'10.0.0.5', '02:5E:91:C3:60:05', 1, '{\"ok\":true}', 1798800002000);");
        },
        [](SiteStore& store) {
          const auto site = store.FindSite("Plant 4");
          ASSERT_TRUE(site);
          EXPECT_EQ(site->adapter, "eth1");
          const auto devices = store.Devices(site->id);
          ASSERT_EQ(devices.size(), 1u);
          EXPECT_EQ(devices[0].name, "Pump");
          EXPECT_EQ(devices[0].tags, (std::vector<std::string>{"north", "water"}));
          EXPECT_TRUE(devices[0].expected);
          EXPECT_EQ(devices[0].location, "Pump room");
          EXPECT_EQ(devices[0].firmware, "2.1");
          EXPECT_EQ(devices[0].replaced_by, "");  // nothing replaced before there was a column
          EXPECT_FALSE(devices[0].replaced_ms);
          const auto history = store.History("02:5E:91:C3:60:05");
          ASSERT_EQ(history.size(), 2u);
          EXPECT_EQ(history[1].job_kind, "set");
          EXPECT_EQ(history[1].after, "Pump room");
          const auto jobs = store.Jobs(10);
          ASSERT_EQ(jobs.size(), 1u);
          EXPECT_EQ(jobs[0].results, 1);
        }}},
  };
  return fixtures;
}

class StoreMigration : public ::testing::TestWithParam<int> {};

TEST_P(StoreMigration, AStoreOfAnEarlierVersionComesUpWithItsData) {
  const int version = GetParam();
  ASSERT_TRUE(Fixtures().count(version)) << "no fixture for version " << version;
  ScratchFolder folder;
  const auto path = folder.path() / kStoreFileName;
  {
    SqliteDb db(StorePathText(path), true);
    Migrate(db, version);
    ASSERT_EQ(SchemaVersionOf(db), version);
    Fixtures().at(version).fill(db);
  }
  SiteStore store(path);
  EXPECT_EQ(store.SchemaVersion(), kSchemaVersion);
  Fixtures().at(version).check(store);
  // Every table of this version is there and takes a site, its device and a job.
  const Site site = store.AddSite("After migration", {"10.0.0.0/24"}, std::nullopt, "");
  const int64_t job = store.StartJob(site.id, "scan", nlohmann::json::array(), {});
  store.FinishJob(job, "done");
  store.SetExpected(site.id, {"02:5E:91:00:00:01"});
  EXPECT_EQ(store.CheckExpected(site.id, {}).missing.size(), 1u);
  store.MarkReplaced(site.id, "02:5E:91:00:00:01", "02:5E:91:00:00:02", job);
  bool replaced = false;
  for (const SiteDevice& d : store.Devices(site.id)) {
    replaced = replaced || d.replaced_by == "02:5E:91:00:00:02";
  }
  EXPECT_TRUE(replaced);
}

std::vector<int> EarlierVersions() {
  std::vector<int> v;
  for (int i = 0; i < kSchemaVersion; ++i) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(EveryEarlierVersion, StoreMigration,
                         ::testing::ValuesIn(EarlierVersions()));

TEST(StoreMigrations, TakeTheVersionOneStepEach) {
  int expected = 1;
  for (const Migration& m : Migrations()) EXPECT_EQ(m.to_version, expected++);
  EXPECT_EQ(Migrations().back().to_version, kSchemaVersion);
}

TEST(StoreMigrations, AStoreOfALaterVersionIsLeftAsItIs) {
  ScratchFolder folder;
  const auto path = folder.path() / kStoreFileName;
  {
    SqliteDb db(StorePathText(path), true);
    db.Exec("CREATE TABLE later_things (x TEXT); INSERT INTO later_things VALUES ('kept')");
    db.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
  }
  try {
    SiteStore store(path);
    FAIL() << "a later version was opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
  }
  SqliteDb db(StorePathText(path), false);
  EXPECT_EQ(SchemaVersionOf(db), kSchemaVersion + 1);
  Statement s(db, "SELECT x FROM later_things");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Text(0), "kept");
  Statement tables(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sites'");
  tables.Step();
  EXPECT_EQ(tables.Int(0), 0);
}

}  // namespace
}  // namespace kvr::inventory
