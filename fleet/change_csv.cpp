#include "fleet/change_csv.h"

#include <algorithm>

#include "fleet/output.h"
#include "protocol/text.h"

namespace kvr::fleet {

namespace {

// The columns `info --csv` writes, with the same names here; the key files and `reboot` only a
// table can give. `mode` and `static` are the short names of earlier tables.
const std::vector<std::string> kColumns = {
    "address",      "mac",          "location",       "ap_ssid",     "ap_key_type",
    "sta_ssid",     "sta_key_type", "wifi_mode",      "modbus_port", "static_ip_enabled",
    "static_ip",    "static_mask",  "static_gateway", "ap_key_file", "sta_key_file",
    "web_key_file", "reboot",       "mode",           "static"};
// What the tables of `info --csv`, the desktop app's export and the dashboard's export report
// of a device but no one can set: read past.
const std::vector<std::string> kReadOnlyColumns = {
    "model",       "model_code", "firmware",  "rssi_dbm", "rssi",    "model_name",
    "known_model", "online",     "last_seen", "busy",     "pending", "state"};

bool Listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Takes back the quote a CSV writer puts before a text that a spreadsheet would take for a
// formula (and before a text that starts with a quote itself); any other leading quote is text.
std::string UnguardedText(const std::string& cell) {
  if (cell.size() >= 2 && cell[0] == '\'' && IsFormulaGuarded(cell.substr(1))) {
    return cell.substr(1);
  }
  return cell;
}

// Strips spaces and tabs at both ends and keeps inner ones; a text of nothing else becomes empty,
// which the row reader takes as not given.
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<bool> ParseTableBool(std::string_view cell) {
  const std::string v = Lower(Trim(cell));
  if (v == "true" || v == "yes" || v == "1") return true;
  if (v == "false" || v == "no" || v == "0") return false;
  return std::nullopt;
}

std::optional<std::string> KeyTypeWord(std::string_view cell) {
  const std::string v = Lower(Trim(cell));
  if (v == "open") return "open";
  if (v == "wep") return "wep";
  if (v == "wpa" || v == "wpa2" || v == "wpa/wpa2" || v == "wpa-psk" || v == "wpa2-psk") {
    return "wpa";
  }
  return std::nullopt;
}

std::optional<std::string> WifiModeWord(std::string_view cell) {
  const std::string v = Lower(Trim(cell));
  if (v == "ap" || v == "access point" || v == "access-point") return "ap";
  if (v == "station" || v == "sta") return "station";
  return std::nullopt;
}

const std::vector<std::string>& SettingsTableColumns() {
  return kColumns;
}
const std::vector<std::string>& SettingsTableReadOnlyColumns() {
  return kReadOnlyColumns;
}

// Walks the text once, character by character, with quoted telling whether commas and line ends
// are data or separators. error may be null; it is written only on failure.
std::optional<CsvTable> ParseCsv(std::string_view text, std::string* error) {
  // Spreadsheet programs start a UTF-8 table with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  CsvTable table;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  // Tells a field that has begun from one that has not, so a quote opens a quoted field only at
  // the field's start, and a last field of "" still counts at the end of the text.
  bool field_started = false;
  size_t line = 1;
  size_t row_line = 1;

  auto end_row = [&]() {
    row.push_back(field);
    field.clear();
    field_started = false;
    // A line with no comma and no text is one empty field and is dropped; a line holding just ","
    // is two empty fields and is kept.
    const bool blank = row.size() == 1 && row[0].empty();
    if (!blank) {
      if (table.header.empty()) {
        table.header = row;
      } else {
        table.rows.push_back(row);
        table.lines.push_back(row_line);
      }
    }
    row.clear();
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote stands for one: "a ""b""" is read as a "b".
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        // The line count goes up once per line end: at the LF of a CRLF, or at a CR with no LF
        // behind it. The characters stay in the field either way.
        const bool lone_cr = c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n');
        if (c == '\n' || lone_cr) ++line;
        field.push_back(c);
      }
      continue;
    }
    if (c == '"' && !field_started) {
      quoted = true;
      field_started = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
      field_started = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    } else if (c == '\n' || c == '\r') {  // LF, or CR alone (old Mac line ends)
      end_row();
      row_line = ++line;
    } else {
      field.push_back(c);
      field_started = true;
    }
  }
  if (quoted) {
    if (error) *error = "line " + std::to_string(row_line) + ": a quoted field is not closed";
    return std::nullopt;
  }
  // Takes in a last row with no line end; after a final line end the three tests are false and no
  // row is added.
  if (field_started || !field.empty() || !row.empty()) end_row();
  if (table.header.empty()) {
    if (error) *error = "the table is empty";
    return std::nullopt;
  }
  return table;
}

std::optional<std::vector<ChangeRow>> ParseChangeRows(std::string_view csv_text,
                                                      std::vector<std::string>* errors) {
  std::string error;
  const auto table = ParseCsv(csv_text, &error);
  if (!table) {
    errors->push_back(error);
    return std::nullopt;
  }
  std::vector<std::string> header;
  for (const auto& h : table->header) {
    const std::string name = Lower(Trim(h));
    if (Listed(header, name)) {
      // Which of the two was meant cannot be told.
      errors->push_back("column \"" + TerminalSafe(name) + "\" is named twice");
    } else if (!Listed(kColumns, name) && !Listed(kReadOnlyColumns, name)) {
      if (name == "ap_key" || name == "sta_key" || name == "web_key") {
        errors->push_back("column \"" + name + "\": keys are not read from the table; use " + name +
                          "_file with the path of a file that holds the key");
      } else {
        std::string all;
        for (const auto& k : kColumns) all += (all.empty() ? "" : ", ") + k;
        errors->push_back("unknown column \"" + TerminalSafe(name) + "\" (known: " + all + ")");
      }
    }
    header.push_back(name);
  }
  if (std::find(header.begin(), header.end(), "address") == header.end() &&
      std::find(header.begin(), header.end(), "mac") == header.end()) {
    errors->push_back("the table needs an address or a mac column to match devices");
  }
  if (!errors->empty()) return std::nullopt;

  const auto has = [&](const char* name) { return Listed(header, name); };
  if (has("static") && (has("static_ip_enabled") || has("static_ip"))) {
    errors->push_back(
        "give the static address as static or as static_ip_enabled, static_ip, "
        "static_mask and static_gateway, not both");
  }
  if (has("mode") && has("wifi_mode")) errors->push_back("give mode or wifi_mode, not both");
  if (!errors->empty()) return std::nullopt;

  std::vector<ChangeRow> rows;
  for (size_t r = 0; r < table->rows.size(); ++r) {
    ChangeRow row;
    row.line = table->lines[r];
    const std::string where = "line " + std::to_string(row.line) + ": ";
    const auto& cells = table->rows[r];
    if (cells.size() != header.size()) {
      errors->push_back(where + "has " + std::to_string(cells.size()) + " fields, the header " +
                        std::to_string(header.size()));
      continue;
    }
    std::optional<bool> static_enabled;
    std::array<std::string, 3> static_parts;
    for (size_t c = 0; c < header.size(); ++c) {
      const std::string& name = header[c];
      // Texts keep their spaces; other cells are trimmed.
      const bool text_cell = name == "location" || name == "ap_ssid" || name == "sta_ssid";
      const std::string value = text_cell ? UnguardedText(cells[c]) : Trim(cells[c]);
      if (value.empty()) continue;
      if (name == "address") {
        row.address = ParseIpv4(value);
        if (!row.address) errors->push_back(where + "invalid address \"" + value + "\"");
      } else if (name == "mac") {
        row.mac = ParseMacText(value);
        if (!row.mac) errors->push_back(where + "invalid MAC address \"" + value + "\"");
      } else if (name == "location") {
        row.text.location = value;
      } else if (name == "ap_ssid") {
        row.text.ap_ssid = value;
      } else if (name == "ap_key_type") {
        const auto word = KeyTypeWord(value);
        if (word == "open") {
          row.text.ap_open = true;
        } else if (word == "wpa") {
          row.text.ap_wpa = true;
        } else {
          errors->push_back(where + "ap_key_type must be open or wpa (got \"" +
                            TerminalSafe(value) + "\")");
        }
      } else if (name == "ap_key_file") {
        row.ap_key_file = value;
      } else if (name == "sta_ssid") {
        row.text.sta_ssid = value;
      } else if (name == "sta_key_type") {
        row.text.sta_key_type = KeyTypeWord(value).value_or(value);
      } else if (name == "sta_key_file") {
        row.sta_key_file = value;
      } else if (name == "mode" || name == "wifi_mode") {
        row.text.mode = WifiModeWord(value).value_or(value);
      } else if (name == "static") {
        if (value == "off") {
          row.text.no_static = true;
        } else {
          row.text.static_address = value;
        }
      } else if (name == "static_ip_enabled") {
        static_enabled = ParseTableBool(value);
        if (!static_enabled) {
          errors->push_back(where + "static_ip_enabled must be true or false (got \"" + value +
                            "\")");
        }
      } else if (name == "static_ip") {
        static_parts[0] = value;
      } else if (name == "static_mask") {
        static_parts[1] = value;
      } else if (name == "static_gateway") {
        static_parts[2] = value;
      } else if (name == "modbus_port") {
        row.text.modbus_port = value;
      } else if (name == "web_key_file") {
        row.web_key_file = value;
      } else if (name == "reboot") {
        const auto reboot = ParseTableBool(value);
        if (reboot) {
          row.text.reboot = *reboot;
        } else {
          errors->push_back(where + "reboot must be yes or no (got \"" + TerminalSafe(value) +
                            "\")");
        }
      }
    }
    const bool any_part =
        !static_parts[0].empty() || !static_parts[1].empty() || !static_parts[2].empty();
    if (static_enabled == false) {
      row.text.no_static = true;  // the parts of a disabled address are left as they are
    } else if (static_enabled == true || any_part) {
      if (static_parts[0].empty() || static_parts[1].empty() || static_parts[2].empty()) {
        errors->push_back(where +
                          "a static address needs static_ip, static_mask and "
                          "static_gateway");
      } else {
        row.text.static_address = static_parts[0] + "/" + static_parts[1] + "/" + static_parts[2];
      }
    }
    if (!row.address && !row.mac && errors->empty()) {
      errors->push_back(where + "neither an address nor a MAC address to match a device");
    }
    rows.push_back(std::move(row));
  }
  if (!errors->empty()) return std::nullopt;
  return rows;
}

}  // namespace kvr::fleet
