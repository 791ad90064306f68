/*
 * Builds a dry-run plan from the text of a settings table, with one ImportRow per parsed row in
 * table order. PlanImport parses the text, matches the rows to the engine's known devices, then
 * checks each row and has Differences compare its changes with the device's record. Failure has
 * two levels: a table that can't be parsed or matched is refused whole through the Refusal, while
 * a bad row carries its own error and the rows after it are still planned.
 */
#include "dashboard/import_table.h"

#include <map>

#include "fleet/change_csv.h"
#include "fleet/change_diff.h"
#include "fleet/output.h"
#include "fleet/row_match.h"
#include "protocol/text.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

// What the row changes on the device as last seen: the settings that differ, by column name.
json Differences(const fleet::ChangeSet& wanted, const DeviceInfo& record) {
  const fleet::DeviceDiff diff = fleet::DiffWithRecord(wanted, record);
  json out = json::array();
  for (const fleet::FieldChange& f : diff.fields) {
    // A secret's values stay out of the preview: the page learns that the key would change, not
    // what it was or will be.
    if (f.secret) {
      out.push_back({{"key", f.field}, {"from", nullptr}, {"to", "changed"}});
    } else {
      out.push_back({{"key", f.field}, {"from", f.before}, {"to", f.after}});
    }
  }
  if (diff.changes.reboot) out.push_back({{"key", "reboot"}, {"from", nullptr}, {"to", "yes"}});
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
  // Rows go to devices by the rule kvrctl set --from-csv follows: a MAC that several known
  // devices report selects none of them, and two rows for one device refuse the table.
  const std::vector<fleet::FoundDevice> known = engine.KnownDevices();
  const fleet::RowMatch match = fleet::MatchRows(*rows, known);
  if (!match.error.empty()) {
    if (refusal) *refusal = {400, "the table: " + fleet::TerminalSafe(match.error)};
    return std::nullopt;
  }
  // Both maps are keyed by the row's index in the parsed table, not its line number, so the loop
  // below can join them with the rows.
  std::map<size_t, uint32_t> address_of;  // row index -> device
  for (const fleet::RowTarget& t : match.matched) address_of.emplace(t.row, t.address);
  std::map<size_t, std::string> unmatched_error;
  for (const fleet::UnmatchedRow& u : match.unmatched) {
    // The preview names the line itself.
    const std::string line = "line " + std::to_string((*rows)[u.row].line) + ": ";
    unmatched_error.emplace(u.row,
                            u.error.starts_with(line) ? u.error.substr(line.size()) : u.error);
  }
  std::vector<ImportRow> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    const fleet::ChangeRow& row = (*rows)[i];
    ImportRow r;
    r.line = row.line;
    r.mac = row.mac;
    if (const auto it = address_of.find(i); it != address_of.end()) r.address = it->second;
    std::optional<fleet::FoundDevice> device;
    if (r.address) device = engine.Device(*r.address);
    // The first test that fails gives the row its error, so the order matters. Key files come
    // first: such a row is refused even when its device is known, and its text is not validated.
    if (row.ap_key_file || row.sta_key_file || row.web_key_file) {
      r.error = "keys are not taken from a table here; set them in the settings form";
    } else if (const auto it = unmatched_error.find(i); it != unmatched_error.end()) {
      r.error = it->second + "; scan first";
    } else if (!r.address) {
      r.error = "no device for this row; scan first";
    } else if (!device) {
      r.error = "no device " + Ipv4Text(*r.address) + " in the table; scan or add it first";
    } else if (row.mac && device->info.mac != *row.mac) {
      // A row matched by address may also name a MAC; this catches a device that has since changed
      // at that address.
      r.error = "the device " + Ipv4Text(*r.address) + " reports MAC " + device->info.MacText();
    } else {
      Refusal why;
      r.changes = ValidateChangeText(row.text, &why);
      if (!r.changes) r.error = why.message;
    }
    r.preview = {
        {"line", r.line},
        {"address", r.address ? json(Ipv4Text(*r.address)) : json()},
        {"mac", row.mac ? json(MacText(*row.mac)) : json()},
        {"ok", r.error.empty()},
        {"changes", r.changes && device ? Differences(*r.changes, device->info) : json::array()}};
    // Only the preview gets the cleaned text; r.error keeps the raw one. The "error" key is absent
    // from a good row.
    if (!r.error.empty()) r.preview["error"] = fleet::TerminalSafe(r.error);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kvr::dashboard
