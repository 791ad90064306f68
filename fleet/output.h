#pragma once
// What kvrctl prints: device records as a table, JSON or CSV, and one result per target. Device
// texts are untrusted: they are converted from the device's code page and control characters are
// neutralised before they reach a terminal; keys never appear in any output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/device_ops.h"
#include "fleet/discovery.h"
#include "protocol/csv_cell.h"
#include "protocol/link_reply.h"

namespace kvr::fleet {

// Milliseconds since 1970 as UTC time, "2027-01-02T13:00:00Z".
std::string UtcText(int64_t ms_since_epoch);

// A device text (Windows-1252 bytes) as UTF-8 with every control character replaced by "?".
std::string DeviceText(std::string_view cp1252_bytes);
// UTF-8 text with control characters replaced by "?", safe to print on a terminal.
std::string TerminalSafe(std::string_view utf8);

// The record of a device: address, mac, model, model_code, firmware, location, rssi_dbm; with
// `settings`, also model_name, known_model and every setting except the keys.
nlohmann::json DeviceJson(uint32_t address, const DeviceInfo& info, bool settings);

std::string DeviceTable(const std::vector<FoundDevice>& devices);
std::string DeviceCsv(const std::vector<FoundDevice>& devices, bool settings);
// "name: value" lines of one device, settings included.
std::string DeviceDetails(uint32_t address, const DeviceInfo& info);

// The closing line of a scan: "16 devices among 4094 addresses in 812 ms (neighbours by raw ARP
// on eth0)".
std::string ScanSummary(const ScanReport& report, int64_t took_ms, bool link_layer);
// How a scan found its candidates, as that line names it: "neighbours by raw ARP on eth0 through
// kvr-arp-sweep", "no link layer: probed every address"; empty when the sweep named no way.
std::string DiscoveryPath(const ScanReport& report, bool link_layer);

// CSV cells: CsvField, IsFormulaGuarded and CsvTextField of protocol/csv_cell.h.
// A record's value as a CSV cell: nothing for null, a text as CsvTextField, true/false, a number.
std::string CsvValue(const nlohmann::json& value);

// What came of a settings job: "unchanged", "would change" (a dry run), "pending reboot",
// "verified", "changed" (rebooted, not read back) or "failed".
std::string SetState(const Job& job);

// What came of a firmware job: "updated", "up to date" (nothing sent), "version unchanged" (the
// device reports the version it had) or "failed".
std::string FirmwareState(const Job& job);

// The result of one target of an operation ("set", "reboot", "firmware", ...).
nlohmann::json ResultJson(const Job& job, std::string_view operation);
// "127.0.6.1  ok  set  (notes)" or "127.0.6.1  FAILED  set: reason".
std::string ResultLine(const Job& job, std::string_view operation);

// After a firmware update that reports the version it reported before: a warning, else nothing.
std::optional<std::string> SameFirmwareWarning(const Job& job);

}  // namespace kvr::fleet
