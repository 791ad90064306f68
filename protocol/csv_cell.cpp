#include "protocol/csv_cell.h"

namespace kvr {

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

bool IsFormulaGuarded(std::string_view text) {
  return !text.empty() && kCsvGuardedFirst.find(text.front()) != std::string_view::npos;
}

std::string CsvTextField(std::string_view text) {
  if (IsFormulaGuarded(text)) return CsvField("'" + std::string(text));
  return CsvField(text);
}

}  // namespace kvr
