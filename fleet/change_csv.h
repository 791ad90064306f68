#pragma once
// `set --from-csv`: one row of settings per device, matched by address or MAC. Keys are never
// taken from the table itself, only from the files its *_key_file columns name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/change_set.h"

namespace kvr::fleet {

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> lines;  // the line each row starts on, for messages
};

// RFC 4180: commas, double-quoted fields with "" for a quote, CRLF, LF or CR line ends, and a
// UTF-8 byte-order mark before the first line. Blank lines are skipped.
std::optional<CsvTable> ParseCsv(std::string_view text, std::string* error);

struct ChangeRow {
  size_t line = 0;
  std::optional<uint32_t> address;
  std::optional<std::array<uint8_t, 6>> mac;
  ChangeText text;  // secrets still to be read from the files below
  std::optional<std::string> ap_key_file;
  std::optional<std::string> sta_key_file;
  std::optional<std::string> web_key_file;
};

// The columns a settings table may have: those `info --csv` writes that can be set, the key files
// and `reboot`; and those `info --csv` writes that cannot be set, which are read past. A table
// that `info --csv` wrote is taken as it is (a text it wrote with a leading ' against spreadsheet
// formulas gets the text back); its keys stay as the device has them.
const std::vector<std::string>& SettingsTableColumns();
const std::vector<std::string>& SettingsTableReadOnlyColumns();

// A table's yes/no cell in the spellings spreadsheets write: TRUE/FALSE, true/false, 1/0, yes/no.
std::optional<bool> ParseTableBool(std::string_view cell);
// The words users type for a key type ("WPA2" is "wpa") and a Wi-Fi mode ("AP" is "ap",
// "STA" is "station"), where they name one value; nothing for any other word.
std::optional<std::string> KeyTypeWord(std::string_view cell);
std::optional<std::string> WifiModeWord(std::string_view cell);

// The rows of a settings table. Empty cells leave a setting unchanged; a column named twice is
// refused. Errors name the line.
std::optional<std::vector<ChangeRow>> ParseChangeRows(std::string_view csv_text,
                                                      std::vector<std::string>* errors);

}  // namespace kvr::fleet
