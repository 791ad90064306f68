/*
 * Builds the CSV text from one column list, used both for the header line and as the keys looked
 * up in each record, so the two cannot drift apart. For each requested address the records are
 * scanned from the first one.
 */
#include "dashboard/export_table.h"

#include "fleet/output.h"
#include "protocol/csv_cell.h"
#include "protocol/text.h"

namespace kvr::dashboard {

const std::vector<std::string> kExportColumns = {
    "address",           "mac",       "model",        "model_code",     "firmware",
    "location",          "rssi_dbm",  "model_name",   "known_model",    "ap_ssid",
    "ap_key_type",       "sta_ssid",  "sta_key_type", "wifi_mode",      "modbus_port",
    "static_ip_enabled", "static_ip", "static_mask",  "static_gateway", "online",
    "last_seen"};

std::string ExportCsv(const nlohmann::json& devices, const std::vector<uint32_t>& addresses) {
  // The page saves it as a file for spreadsheets: the mark tells them the text is UTF-8.
  std::string out(kUtf8Bom);
  for (size_t c = 0; c < kExportColumns.size(); ++c) out += (c ? "," : "") + kExportColumns[c];
  out += "\r\n";
  for (uint32_t address : addresses) {
    const std::string text = Ipv4Text(address);
    for (const nlohmann::json& d : devices) {
      // An address with no matching record adds no line. The break below ends the scan at the
      // first match, so a second record with the same address is ignored.
      if (!d.is_object() || d.value("address", "") != text) continue;
      for (size_t c = 0; c < kExportColumns.size(); ++c) {
        const auto it = d.find(kExportColumns[c]);
        out += (c ? "," : "") + fleet::CsvValue(it == d.end() ? nlohmann::json() : *it);
      }
      out += "\r\n";
      break;
    }
  }
  return out;
}

}  // namespace kvr::dashboard
