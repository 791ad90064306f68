#pragma once
// A thin owner of one SQLite connection and its statements: every failure is a StoreError with
// SQLite's message, statements are prepared once per call and finalised by their destructors, and
// values are bound by position (never spliced into SQL text).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kvr::inventory {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SqliteDb;

class Statement {
 public:
  Statement(SqliteDb& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, as in SQL's `?1`.
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const std::string& text) {
    return Bind(index, std::string_view(text));
  }
  Statement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Statement& Bind(int index, const std::optional<std::string>& text);
  Statement& Bind(int index, const std::optional<int64_t>& value);
  Statement& BindNull(int index);
  // Next row: true while there is one. A statement without rows is run to its end by one call.
  bool Step();
  void Run() {
    while (Step()) {
    }
  }
  void Reset();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::optional<int64_t> OptionalInt(int column) const;
  std::optional<std::string> OptionalText(int column) const;

 private:
  SqliteDb& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  // Opens (creating when `create`) the database at `utf8_path`. Throws StoreError.
  SqliteDb(const std::string& utf8_path, bool create);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Runs statements without parameters or rows (schema, pragmas).
  void Exec(std::string_view sql);
  int64_t LastInsertId() const;
  int Changes() const;
  // How long a statement waits for another connection's lock before it fails.
  void SetBusyTimeout(int ms);
  [[noreturn]] void Fail(std::string_view what) const;
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// One transaction: committed by Commit(), rolled back when it goes out of scope without.
// BEGIN IMMEDIATE takes the write lock at once, so that two writers wait in the busy timeout
// instead of failing midway on a lock upgrade.
class Transaction {
 public:
  explicit Transaction(SqliteDb& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  SqliteDb& db_;
  bool open_ = true;
};

}  // namespace kvr::inventory
