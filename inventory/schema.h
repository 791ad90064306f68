#pragma once
// The site store's tables and their migrations. The database carries its version in
// `PRAGMA user_version`; each migration takes it one version up inside one transaction, so a store
// of any earlier version (0: a new, empty file) comes up to kSchemaVersion step by step and a
// failed step leaves it as it was. A store of a later version than this program knows is refused
// untouched.

#include <string_view>
#include <vector>

#include "inventory/sqlite_db.h"

namespace kvr::inventory {

struct Migration {
  int to_version;
  std::string_view sql;
};

const std::vector<Migration>& Migrations();
inline constexpr int kSchemaVersion = 2;

int SchemaVersionOf(SqliteDb& db);
// Brings the database up to `target` (only tests ask for less than kSchemaVersion). Throws
// StoreError for a database of a later version.
void Migrate(SqliteDb& db, int target = kSchemaVersion);

}  // namespace kvr::inventory
