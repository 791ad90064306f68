#pragma once
// The cells of the CSV tables every program writes (the desktop list's export, kvrctl's tables,
// the dashboard's export), written by one rule: a text a spreadsheet would take for a formula is
// kept as text by a leading apostrophe, and a cell is quoted when it needs to be. The settings
// tables' reader takes such an apostrophe off again, so a text goes out and comes back unchanged.

#include <string>
#include <string_view>

namespace kvr {

// The first characters that make a spreadsheet read a cell as a formula (=, +, -, @, tab,
// carriage return), and the apostrophe that guards them, which must itself be guarded for the
// reader to give back a text that starts with one.
inline constexpr std::string_view kCsvGuardedFirst = "=+-@\t\r'";

// The UTF-8 byte-order mark that starts a table written to a file: without it spreadsheet
// programs on Windows read the table in the PC's ANSI code page ("KÃ¼hlraum" for "Kühlraum").
// Every reader of ours takes a table with or without it.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// One field of a CSV line, quoted (quotes doubled) when it holds a comma, quote, CR or LF.
std::string CsvField(std::string_view text);
// Whether the text starts with one of kCsvGuardedFirst.
bool IsFormulaGuarded(std::string_view text);
// A text cell: a text that IsFormulaGuarded gets a leading ', then CsvField.
std::string CsvTextField(std::string_view text);

}  // namespace kvr
