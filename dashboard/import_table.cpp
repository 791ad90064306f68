/*
 * Turns a settings table into one row per device line, each with its validated changes or an
 * error, and a preview of old and new values. PlanImport parses the text, finds each row's device
 * in the engine, runs the row through a chain of checks and lets Differences build the preview. A
 * bad row keeps its place with an error, while an unreadable table refuses the whole import.
 * Nothing is sent to a device here.
 */
#include "dashboard/import_table.h"

#include <map>

#include "fleet/change_csv.h"
#include "fleet/output.h"
#include "protocol/text.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

// What the table asks for, against what the device reports (its kvrctl info record).
json Differences(const fleet::ChangeText& t, const json& now) {
  json out = json::array();
  auto add = [&](const std::string& key, const json& from, const json& to) {
    if (from != to) out.push_back({{"key", key}, {"from", from}, {"to", to}});
  };
  // Gives null when the device is unknown or its record lacks the key, so the requested value is
  // then listed as a change from null.
  auto current = [&](const char* key) { return now.is_null() ? json() : now.value(key, json()); };
  if (t.location) add("location", current("location"), *t.location);
  if (t.ap_ssid) add("ap_ssid", current("ap_ssid"), *t.ap_ssid);
  if (t.ap_open) add("ap_key_type", current("ap_key_type"), "open");
  if (t.sta_ssid) add("sta_ssid", current("sta_ssid"), *t.sta_ssid);
  if (t.sta_key_type) add("sta_key_type", current("sta_key_type"), *t.sta_key_type);
  if (t.mode) add("mode", current("wifi_mode"), *t.mode);
  if (t.no_static) {
    add("static", current("static_ip_enabled") == true ? json("on") : json("off"), "off");
  }
  if (t.static_address) {
    // Built as address/mask/gateway and compared as plain text with the table's value. A device
    // without a static address shows as off.
    const json from = now.is_null() || current("static_ip_enabled") != true
                          ? json("off")
                          : json(current("static_ip").get<std::string>() + "/" +
                                 current("static_mask").get<std::string>() + "/" +
                                 current("static_gateway").get<std::string>());
    add("static", from, *t.static_address);
  }
  if (t.modbus_port) {
    // The port is turned into text because the table holds text: the JSON number 502 and the
    // string "502" would compare as different.
    const json from =
        now.is_null() ? json() : json(std::to_string(current("modbus_port").get<int>()));
    add("modbus_port", from, *t.modbus_port);
  }
  if (t.reboot) out.push_back({{"key", "reboot"}, {"from", nullptr}, {"to", "yes"}});
  return out;
}

}  // namespace

std::optional<std::vector<ImportRow>> PlanImport(const std::string& csv, const Engine& engine,
                                                 Refusal* refusal) {
  std::vector<std::string> errors;
  const auto rows = fleet::ParseChangeRows(csv, &errors);
  if (!rows) {
    std::string all;
    for (const auto& e : errors) all += (all.empty() ? "" : "; ") + e;
    if (refusal) *refusal = {400, "the table: " + all};
    return std::nullopt;
  }
  std::vector<ImportRow> out;
  std::map<uint32_t, size_t> line_of;
  for (const fleet::ChangeRow& row : *rows) {
    ImportRow r;
    r.line = row.line;
    r.mac = row.mac;
    r.address = row.address;
    if (!r.address && row.mac) r.address = engine.AddressOfMac(*row.mac);
    std::optional<fleet::FoundDevice> device;
    if (r.address) device = engine.Device(*r.address);
    // The first failing check decides the error, and later ones depend on earlier ones: past the
    // next two branches, address and device are set. A row without an address is assumed to have a
    // MAC. A row claims its address only once these checks pass, but keeps it even if its changes
    // prove invalid.
    if (row.ap_key_file || row.sta_key_file || row.web_key_file) {
      r.error = "keys are not taken from a table here; set them in the settings form";
    } else if (!r.address) {
      r.error = "no device with MAC " + MacText(*row.mac) + " in the table; scan first";
    } else if (!device) {
      r.error = "no device " + Ipv4Text(*r.address) + " in the table; scan or add it first";
    } else if (row.mac && device->info.mac != *row.mac) {
      r.error = "the device " + Ipv4Text(*r.address) + " reports MAC " + device->info.MacText();
    } else if (const auto [seen, added] = line_of.emplace(*r.address, row.line); !added) {
      r.error =
          Ipv4Text(*r.address) + " already has a row (line " + std::to_string(seen->second) + ")";
    } else {
      Refusal why;
      r.changes = ValidateChangeText(row.text, &why);
      if (!r.changes) r.error = why.message;
    }
    // Rejected rows get a preview too; without a device the old values come from a null record.
    const json now = device ? fleet::DeviceJson(device->address, device->info, true) : json();
    r.preview = {{"line", r.line},
                 {"address", r.address ? json(Ipv4Text(*r.address)) : json()},
                 {"mac", row.mac ? json(MacText(*row.mac)) : json()},
                 {"ok", r.error.empty()},
                 {"changes", Differences(row.text, now)}};
    if (!r.error.empty()) r.preview["error"] = fleet::TerminalSafe(r.error);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kvr::dashboard
