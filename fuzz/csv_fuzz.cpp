// The settings-table reader takes any file a user hands it: it never reads out of bounds, a table
// it reads is written back and read again unchanged, and a table is either taken whole or refused
// with a reason.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/change_csv.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Every field quoted, quotes doubled, LF line ends.
std::string WriteCsv(const kvr::fleet::CsvTable& table) {
  std::string text;
  auto write_row = [&text](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) text.push_back(',');
      text.push_back('"');
      for (const char c : row[i]) {
        if (c == '"') text.push_back('"');
        text.push_back(c);
      }
      text.push_back('"');
    }
    text.push_back('\n');
  };
  write_row(table.header);
  for (const auto& row : table.rows) write_row(row);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string error;
  const auto table = kvr::fleet::ParseCsv(text, &error);
  if (!table) {
    Require(!error.empty());
  } else {
    Require(!table->header.empty());
    Require(table->rows.size() == table->lines.size());
    size_t previous = 1;
    for (const size_t line : table->lines) {
      Require(line >= previous && line <= size + 1);
      previous = line;
    }
    std::string again_error;
    const auto again = kvr::fleet::ParseCsv(WriteCsv(*table), &again_error);
    Require(again.has_value());
    Require(again->header == table->header);
    Require(again->rows == table->rows);
  }

  std::vector<std::string> errors;
  const auto rows = kvr::fleet::ParseChangeRows(text, &errors);
  Require(rows.has_value() == errors.empty());
  if (rows) {
    Require(table.has_value() && rows->size() <= table->rows.size());
    for (const auto& row : *rows) Require(row.line >= 1 && row.line <= size + 1);
  }
  for (const auto& message : errors) Require(!message.empty());
  return 0;
}
