#include "fleet/output.h"

#include <algorithm>
#include <ctime>

#include "protocol/model_table.h"
#include "protocol/operations.h"
#include "protocol/text.h"

namespace kvr::fleet {

namespace {

// Code points of UTF-8 text, for column widths.
size_t Width(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" (C3 A9) is one
    // column, not two.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Pad(const std::string& text, size_t width) {
  const size_t w = Width(text);
  // Text already at or past the width is returned whole, which also keeps the unsigned width - w
  // from wrapping to a huge count.
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string Rssi(const DeviceInfo& info) {
  const auto dbm = info.RssiDbm();
  return dbm ? std::to_string(*dbm) + " dBm" : "-";
}

// Column names double as keys into the DeviceJson record. DeviceCsv reads a const record, where
// looking up an absent key is undefined, so each name here needs a key that is set there.
const std::vector<std::string> kBaseColumns = {"address",  "mac",      "model",   "model_code",
                                               "firmware", "location", "rssi_dbm"};
// These keys exist only when DeviceJson is called with settings true.
const std::vector<std::string> kSettingColumns = {"model_name",  "known_model", "ap_ssid",
                                                  "ap_key_type", "sta_ssid",    "sta_key_type",
                                                  "wifi_mode",   "modbus_port", "static_ip_enabled",
                                                  "static_ip",   "static_mask", "static_gateway"};

}  // namespace

// Only strings get the formula guard. Numbers are dumped as they are, so an RSSI of -61 stays -61
// and is not turned into a text by a leading quote.
std::string CsvValue(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return CsvTextField(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      // Line feeds and tabs are replaced too, so a device's text cannot break a table row or a
      // result line in two.
      out.push_back('?');
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.push_back('?');  // C1 controls (U+0080-U+009F) start escape sequences on terminals
      // Skips the second byte, so the pair C2 85 yields one "?". C2 A0, the no-break space, lies
      // past the range and is kept.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Conversion has to come first: the check for C1 controls reads UTF-8 pairs, while in Windows-1252
// the raw bytes C2 80 are the two printable characters "Â€".
std::string DeviceText(std::string_view cp1252_bytes) {
  return TerminalSafe(Cp1252ToUtf8(cp1252_bytes));
}

nlohmann::json DeviceJson(uint32_t address, const DeviceInfo& info, bool settings) {
  const ModelRow& row = LookupModel(info.device_type_code);
  nlohmann::json j;
  j["address"] = Ipv4Text(address);
  j["mac"] = info.MacText();
  j["model"] = std::string(row.list_name);
  j["model_code"] = info.device_type_code;
  j["firmware"] = info.FirmwareText();
  j["location"] = DeviceText(info.location);
  if (const auto dbm = info.RssiDbm()) {
    j["rssi_dbm"] = *dbm;
  } else {
    // The key is set even without a reading, so JSON readers find null and CsvValue gives an empty
    // field.
    j["rssi_dbm"] = nullptr;
  }
  if (settings) {
    j["model_name"] = std::string(row.setup_name);
    j["known_model"] = row.known_model;
    j["ap_ssid"] = DeviceText(info.ap_ssid);
    j["ap_key_type"] = KeyTypeName(ApKeyTypeOf(info.ap_key_type));
    j["sta_ssid"] = DeviceText(info.sta_ssid);
    j["sta_key_type"] = KeyTypeName(StaKeyTypeOf(info.sta_key_type));
    // Any non-zero mode is reported as "ap".
    j["wifi_mode"] = info.wifi_mode == 0 ? "station" : "ap";
    j["modbus_port"] = info.modbus_port;
    j["static_ip_enabled"] = info.static_ip_enabled;
    j["static_ip"] = DottedText(info.static_ip);
    j["static_mask"] = DottedText(info.static_mask);
    j["static_gateway"] = DottedText(info.static_gateway);
  }
  return j;
}

std::string DeviceTable(const std::vector<FoundDevice>& devices) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ADDRESS", "MAC", "MODEL", "FIRMWARE", "LOCATION", "RSSI"});
  for (const auto& d : devices) {
    rows.push_back({Ipv4Text(d.address), d.info.MacText(),
                    std::string(LookupModel(d.info.device_type_code).list_name),
                    d.info.FirmwareText(), DeviceText(d.info.location), Rssi(d.info)});
  }
  // The header row is part of rows, so front() exists even with no devices and no column gets
  // narrower than its title.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], Width(r[c]));
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      // The last column is left unpadded, so lines carry no trailing blanks.
      line += c + 1 == r.size() ? r[c] : Pad(r[c], widths[c]) + "  ";
    }
    out += line + "\n";
  }
  return out;
}

std::string DeviceCsv(const std::vector<FoundDevice>& devices, bool settings) {
  std::vector<std::string> columns = kBaseColumns;
  if (settings) columns.insert(columns.end(), kSettingColumns.begin(), kSettingColumns.end());
  std::string out;
  for (size_t c = 0; c < columns.size(); ++c) out += (c ? "," : "") + columns[c];
  out += "\n";
  for (const auto& d : devices) {
    // The same settings flag selects the columns and fills the record; if the two differed,
    // setting columns would look up keys that are not there.
    const nlohmann::json j = DeviceJson(d.address, d.info, settings);
    for (size_t c = 0; c < columns.size(); ++c) out += (c ? "," : "") + CsvValue(j[columns[c]]);
    out += "\n";
  }
  return out;
}

std::string DeviceDetails(uint32_t address, const DeviceInfo& info) {
  const nlohmann::json j = DeviceJson(address, info, true);
  // The bare j[...] entries convert to std::string implicitly, which throws for a value that is
  // not a string. Signal, static ip and modbus port are therefore formatted from info instead of
  // from the record.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"address", j["address"]},
      {"mac", j["mac"]},
      {"model", std::string(j["model"]) + " (" + std::string(j["model_name"]) + ", code 0x" +
                    Hex2(info.device_type_code) + ")"},
      {"firmware", j["firmware"]},
      {"location", j["location"]},
      {"signal", Rssi(info)},
      {"wifi mode", j["wifi_mode"]},
      {"ap ssid", j["ap_ssid"]},
      {"ap key type", j["ap_key_type"]},
      {"sta ssid", j["sta_ssid"]},
      {"sta key type", j["sta_key_type"]},
      {"static ip", info.static_ip_enabled
                        ? DottedText(info.static_ip) + " mask " + DottedText(info.static_mask) +
                              " gateway " + DottedText(info.static_gateway)
                        : "off (DHCP)"},
      {"modbus port", std::to_string(info.modbus_port)},
  };
  std::string out;
  // The longest label, "sta key type:", has 13 characters, so a width of 14 leaves one blank. A
  // longer label needs a larger width, since Pad adds nothing once the text fills it.
  for (const auto& [name, value] : lines) out += Pad(name + ":", 14) + value + "\n";
  return out;
}

std::string SetState(const Job& job) {
  if (job.failed) return "failed";
  if (job.diff.empty()) return "unchanged";
  if (job.dry_run) return "would change";
  if (job.verified) return "verified";
  if (job.pending_reboot) return "pending reboot";
  return "changed";
}

std::string FirmwareState(const Job& job) {
  if (job.failed) return "failed";
  if (job.up_to_date) return "up to date";
  if (job.link && job.relink && job.link->FirmwareText() == job.relink->FirmwareText()) {
    return "version unchanged";
  }
  return "updated";
}

nlohmann::json ResultJson(const Job& job, std::string_view operation) {
  nlohmann::json j;
  j["address"] = Ipv4Text(job.address);
  j["operation"] = std::string(operation);
  j["ok"] = !job.failed;
  if (job.link) {
    j["mac"] = job.link->MacText();
    j["model"] = std::string(LookupModel(job.link->device_type_code).list_name);
    j["firmware"] = job.link->FirmwareText();
  }
  if (operation == "firmware") j["state"] = FirmwareState(job);
  // After a firmware update: what the device reported before and what it reports now.
  if (job.link && job.relink) {
    j["firmware_before"] = job.link->FirmwareText();
    j["firmware"] = job.relink->FirmwareText();
  }
  if (job.failed) j["error"] = TerminalSafe(job.error);
  if (operation == "firmware") {
    if (const auto warning = SameFirmwareWarning(job)) j["warning"] = *warning;
  }
  if (operation == "set" || operation == "restore") {
    nlohmann::json changes = nlohmann::json::array();
    for (const FieldChange& f : job.diff) {
      nlohmann::json c = {{"field", f.field}};
      if (f.secret) {
        c["secret"] = true;  // what it was and what it becomes are never shown
      } else {
        c["from"] = f.before;
        c["to"] = f.after;
      }
      changes.push_back(c);
    }
    j["changes"] = changes;
    j["state"] = SetState(job);
    j["pending"] = !job.failed && job.pending_reboot;
    j["verified"] = !job.failed && job.verified;
    j["dry_run"] = job.dry_run;
  }
  nlohmann::json notes = nlohmann::json::array();
  for (const auto& n : job.notes) notes.push_back(TerminalSafe(n));
  j["notes"] = notes;
  return j;
}

std::string ResultLine(const Job& job, std::string_view operation) {
  std::string line = Ipv4Text(job.address);
  if (job.failed) {
    line += "  FAILED  " + std::string(operation) + ": " + TerminalSafe(job.error);
    return line;
  }
  line += "  ok  " + std::string(operation);
  if ((operation == "set" || operation == "restore") && job.link) {
    line += "  " + SetState(job);
    std::string fields;
    for (const FieldChange& f : job.diff) {
      fields += (fields.empty() ? "" : "; ") + TerminalSafe(DescribeFieldChange(f));
    }
    if (!fields.empty()) line += ": " + fields;
  } else if (operation == "firmware" && job.up_to_date && job.link) {
    line += "  up to date " + job.link->FirmwareText();
  } else if (job.link && job.relink) {
    line += " " + job.link->FirmwareText() + " -> " + job.relink->FirmwareText();
  }
  for (const auto& n : job.notes) line += " (" + TerminalSafe(n) + ")";
  return line;
}

std::optional<std::string> SameFirmwareWarning(const Job& job) {
  // Without both readings there is nothing to compare, and a failed job is already reported as
  // such.
  if (job.failed || !job.link || !job.relink) return std::nullopt;
  if (job.link->FirmwareText() != job.relink->FirmwareText()) return std::nullopt;
  return Ipv4Text(job.address) + " reports firmware " + job.relink->FirmwareText() +
         " after the update, the version it had before: check that the image is the one meant";
}

std::string ScanSummary(const ScanReport& report, int64_t took_ms, bool link_layer) {
  std::string line = std::to_string(report.devices.size()) +
                     (report.devices.size() == 1 ? " device" : " devices") + " among " +
                     std::to_string(report.hosts) + " addresses in " + std::to_string(took_ms) +
                     " ms";
  const std::string path = DiscoveryPath(report, link_layer);
  if (!path.empty()) line += " (" + path + ")";
  return line;
}

std::string DiscoveryPath(const ScanReport& report, bool link_layer) {
  if (!link_layer) return "no link layer: probed every address";
  if (report.method.empty()) return {};
  return "neighbours by " + TerminalSafe(report.method);
}

std::string UtcText(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace kvr::fleet
