/*
 * Builds the site store's tables and steps an existing database up to the current layout. Each
 * migration pairs SQL with the version it leads to, and Migrate walks the list in order, running
 * those the database has not had yet. The version number inside the database is what tells
 * separate runs and programs how far it has come, so each step commits its SQL and its new number
 * together. The steps build on each other: the second alters a table that the first creates.
 */
#include "inventory/schema.h"

#include <string>

namespace kvr::inventory {

namespace {

// Times are milliseconds since 1970 UTC. MACs are upper-case "02:5E:91:C3:60:01", addresses
// dotted quads, device texts UTF-8 as kvrctl shows them. No column ever holds a key.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE sites (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  ranges TEXT NOT NULL,              -- JSON array of range texts
  adapter TEXT,                      -- NULL: the first usable adapter
  notes TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL
);
CREATE TABLE devices (
  id INTEGER PRIMARY KEY,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  mac TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '[]',   -- JSON array of texts
  expected INTEGER NOT NULL DEFAULT 0,
  first_seen_ms INTEGER,
  last_seen_ms INTEGER,
  address TEXT,
  model_code INTEGER,
  firmware TEXT,
  UNIQUE (site_id, mac)
);
CREATE TABLE settings (              -- each non-secret setting's last known value
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  field TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (device_id, field)
) WITHOUT ROWID;
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  site_id INTEGER REFERENCES sites(id) ON DELETE SET NULL,
  kind TEXT NOT NULL,                -- scan, info, set, firmware, locate, reboot, reset-defaults
  targets TEXT NOT NULL,             -- JSON array
  options TEXT NOT NULL,             -- JSON object, never a key
  started_ms INTEGER NOT NULL,
  ended_ms INTEGER,
  state TEXT NOT NULL                -- running, done, failed, interrupted
);
CREATE TABLE job_results (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  mac TEXT,
  ok INTEGER NOT NULL,
  result TEXT NOT NULL,              -- the record kvrctl --json prints
  at_ms INTEGER NOT NULL
);
CREATE INDEX job_results_job ON job_results (job_id);
CREATE TABLE events (                -- what changed on a device, when, and by which job
  id INTEGER PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  at_ms INTEGER NOT NULL,
  job_id INTEGER REFERENCES jobs(id) ON DELETE SET NULL,       -- the job that made the change
  seen_job_id INTEGER REFERENCES jobs(id) ON DELETE SET NULL,  -- the scan or job that saw it
  kind TEXT NOT NULL,                -- first seen, address, model, firmware, setting
  field TEXT NOT NULL DEFAULT '',
  old TEXT,
  new TEXT
);
CREATE INDEX events_device ON events (device_id, at_ms);
CREATE TABLE pending_writes (        -- written by a job, to be taken at the device's next reboot
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  field TEXT NOT NULL,
  value TEXT NOT NULL,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  PRIMARY KEY (device_id, field)
) WITHOUT ROWID;
)sql";

// A device replaced by another (a new board in its place, which took its settings, name and tags):
// the device that replaced it, when, and the job that restored its settings onto the new one.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE devices ADD COLUMN replaced_by INTEGER REFERENCES devices(id) ON DELETE SET NULL;
ALTER TABLE devices ADD COLUMN replaced_ms INTEGER;
ALTER TABLE devices ADD COLUMN replaced_job_id INTEGER REFERENCES jobs(id) ON DELETE SET NULL;
)sql";

}  // namespace

// The list must ascend without gaps: Migrate stops at the first entry above its target and wants
// each step to start exactly one version below its own.
const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> migrations = {
      {1, kVersion1},
      {2, kVersion2},
  };
  return migrations;
}

int SchemaVersionOf(SqliteDb& db) {
  Statement s(db, "PRAGMA user_version");
  s.Step();
  return static_cast<int>(s.Int(0));
}

// A new file at 0 runs both steps, 0 to 1 and 1 to 2; a store at 1 skips the first and runs the
// second; a store at 2 changes nothing.
void Migrate(SqliteDb& db, int target) {
  for (const Migration& m : Migrations()) {
    if (m.to_version > target) break;
    // One transaction for each step, so a failure in step 2 still leaves a store that was at 0
    // committed at version 1.
    Transaction t(db);
    // Read inside the write lock: another program may have migrated meanwhile.
    const int now = SchemaVersionOf(db);
    // Tested before the skip below, because a later version would satisfy that condition too.
    if (now > kSchemaVersion) {
      throw StoreError("the site store is of a newer version (" + std::to_string(now) +
                       ") than this program knows (" + std::to_string(kSchemaVersion) +
                       "); it is left as it is");
    }
    if (now >= m.to_version) continue;
    // Here the store is below this step. A version of -1, for example, ends here, since step 1
    // starts from 0.
    if (now != m.to_version - 1) {
      throw StoreError("the site store's version " + std::to_string(now) + " has no migration");
    }
    db.Exec(m.sql);
    db.Exec("PRAGMA user_version = " + std::to_string(m.to_version));
    t.Commit();
  }
  // Still needed after the loop: with a target below 1 the loop breaks before it has read any
  // version.
  if (SchemaVersionOf(db) > kSchemaVersion) {
    throw StoreError("the site store is of a newer version (" +
                     std::to_string(SchemaVersionOf(db)) + ") than this program knows (" +
                     std::to_string(kSchemaVersion) + "); it is left as it is");
  }
}

}  // namespace kvr::inventory
