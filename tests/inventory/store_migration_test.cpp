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
