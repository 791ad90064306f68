// kvrctl set: settings as the setup page's editors write them, the same for every target or a
// row per device from a settings table.

#include <algorithm>
#include <fstream>
#include <iostream>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"
#include "fleet/change_csv.h"
#include "fleet/change_set.h"
#include "fleet/output.h"
#include "fleet/row_match.h"
#include "protocol/text.h"

namespace kvrctl {

using namespace kvr;
using namespace kvr::fleet;

namespace {

// Turns settings from the command line, or from the rows of a table, into one set job per device
// and runs the jobs. Both routes read the key files first, validate the text with the keys in it,
// resolve the targets and only then build jobs. A run that has to be confirmed first makes a dry
// pass over separate jobs, and the differences found there become the lines of the question.
// SetArgs is filled by the parser and shared with the command's action, which puts the keys it has
// read into text before validating.
struct SetArgs {
  std::vector<std::string> targets;
  ChangeText text;
  std::optional<std::string> ap_key_file;
  std::optional<std::string> sta_key_file;
  std::optional<std::string> web_key_file;
  std::optional<std::string> from_csv;
  bool dry_run = false;
  bool allow_key_paths = false;
};

ChangeSet ValidatedOrThrow(const ChangeText& text, const std::string& prefix) {
  const ChangeParse parsed = ValidateChanges(text);
  if (!parsed.changes) {
    std::string all;
    for (const auto& e : parsed.errors) all += (all.empty() ? "" : "\n") + prefix + e;
    throw UsageError{all};
  }
  return *parsed.changes;
}

// Either the whole table is parsed or a UsageError is thrown; the caller never gets part of the
// rows.
std::vector<ChangeRow> ReadTable(const std::string& path) {
  // Binary mode hands the parser the bytes as they stand, where text mode would translate line
  // ends on Windows.
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) throw UsageError{"--from-csv: cannot read " + path};
  std::string table;
  // The size is bounded while reading, so a huge or endless input is refused instead of filling
  // the memory.
  if (!ReadAtMost(in, kMaxTableBytes, table)) {
    throw UsageError{"--from-csv: " + path + " is larger than " + std::to_string(kMaxTableBytes) +
                     " bytes"};
  }
  std::vector<std::string> errors;
  auto rows = ParseChangeRows(table, &errors);
  if (!rows) {
    std::string text;
    for (const auto& e : errors) text += (text.empty() ? "" : "\n") + ("--from-csv: " + e);
    throw UsageError{text};
  }
  // The vector sits inside an optional, so without the move it would be copied on return.
  return std::move(*rows);
}

// Links every target and compares: per device what would change, or why it cannot.
std::vector<std::string> PreviewLines(
    const Options& o, NetworkPorts& net, const std::vector<Job>& set_jobs,
    const std::vector<ChangeSet>& wanted,
    const std::vector<std::optional<std::array<uint8_t, 6>>>& macs) {
  // New jobs with dry_run set keep this pass away from the caller's jobs, which run later from
  // their initial state. Index i stands for the same device in set_jobs, wanted and macs, so the
  // three must be equally long.
  std::vector<Job> jobs;
  SetOptions dry;
  dry.dry_run = true;
  for (size_t i = 0; i < set_jobs.size(); ++i) {
    jobs.push_back(MakeSetJob(set_jobs[i].address, wanted[i], macs[i], dry));
  }
  JobRunner runner(*net.exchanger, *net.clock, {}, nullptr, net.pauses);  // as RunJobs
  {
    // The inner block ends the soft stop as soon as the run is over, before the results are read.
    StopOnInterrupt stop_softly;
    RunObserver observer;
    observer.should_stop = InterruptRequested;
    runner.Run(jobs, o.parallel > 0 ? o.parallel : 32, observer);
  }
  std::vector<std::string> lines;
  for (const Job& j : jobs) {
    const std::string name = Ipv4Text(j.address);
    // An interrupted preview is incomplete, so there is nothing fit to confirm. The throw drops
    // the lines gathered so far and ends the command before the real jobs start.
    if (j.interrupted) throw RunError{"interrupted; nothing changed"};
    // A device that fails becomes a line of the preview, so the user still sees what would change
    // on the others.
    if (j.failed) {
      lines.push_back(name + ": cannot be changed: " + TerminalSafe(j.error));
    } else if (j.diff.empty()) {
      lines.push_back(name + ": unchanged");
    } else {
      // Each differing field has its own line: three changed settings give three lines that begin
      // with the same address.
      for (const FieldChange& f : j.diff) {
        lines.push_back(name + ": " + DescribeFieldChange(f));
      }
    }
  }
  return lines;
}

// Files the device reads at its start: said once, after the results.
void NoteRebootNeeded(const Options& o) {
  // The note goes to standard error, so that standard output holds results alone, which matters
  // with --json.
  if (o.quiet) return;
  std::cerr << "note: the new settings take effect when the device reboots (kvrctl reboot "
               "TARGET..., or set --reboot next time)\n";
}

// Works in a fixed order: validate all rows, find their devices, hold them against the TARGETs,
// confirm, run. Every refusal comes before RunJobs, so a bad row cannot leave the table half
// written. changes has the order and length of rows, so the row number of a match indexes both.
int RunSetFromTable(const Options& o, NetworkPorts& net, SetArgs& a) {
  // The table is the only source of settings on this route. TARGETs and --dry-run are not settings
  // and stay allowed beside it.
  const bool has_setting = a.text.location || a.text.ap_ssid || a.text.ap_open || a.text.sta_ssid ||
                           a.text.sta_key_type || a.text.mode || a.text.static_address ||
                           a.text.no_static || a.text.modbus_port || a.text.reboot ||
                           a.ap_key_file || a.sta_key_file || a.web_key_file;
  if (has_setting) throw UsageError{"--from-csv takes every setting from the table"};
  if (a.allow_key_paths && !a.from_csv) throw UsageError{"--allow-key-paths is for --from-csv"};
  std::vector<ChangeRow> rows = ReadTable(*a.from_csv);
  const std::filesystem::path base = PathFromUtf8(*a.from_csv).parent_path();
  // One reader serves all rows, because its stdin_drained() is handed to the confirmation: a key
  // taken from standard input uses up the stream an answer would be typed into.
  SecretReader secrets;
  // Validate every row before anything goes out.
  std::vector<ChangeSet> changes;
  for (auto& row : rows) {
    const std::string where = "--from-csv line " + std::to_string(row.line) + ": ";
    // Key files are the table's own: beside it or below it, unless the user allows any path.
    const bool confine = !a.allow_key_paths;
    if (row.ap_key_file)
      row.text.ap_key = secrets.Read(*row.ap_key_file, where + "access-point key", base, confine);
    if (row.sta_key_file)
      row.text.sta_key = secrets.Read(*row.sta_key_file, where + "station key", base, confine);
    if (row.web_key_file)
      row.text.web_key = secrets.Read(*row.web_key_file, where + "web key", base, confine);
    changes.push_back(ValidatedOrThrow(row.text, where));
  }
  // Asked before targets are resolved and probed, so that a run nobody can confirm ends before it
  // causes traffic.
  if (!a.dry_run) RequireConfirmable(o, "change settings", secrets.stdin_drained());
  // Rows matched by MAC need to know which device has which MAC: probe the targets.
  const bool need_macs =
      std::any_of(rows.begin(), rows.end(), [](const ChangeRow& r) { return !r.address; });
  std::vector<FoundDevice> probed;
  std::vector<uint32_t> target_addresses;
  if (!a.targets.empty()) target_addresses = ResolveTargets(o, net, a.targets);
  if (need_macs) {
    // Without TARGETs the MACs are looked for among all devices; otherwise the addresses resolved
    // above are used again.
    const auto addresses = a.targets.empty() ? ResolveTargets(o, net, {"all"}) : target_addresses;
    Discovery discovery(*net.exchanger, nullptr, nullptr);
    ScanOptions so;
    // A probe waits at least a second, since a device that answers too late would leave its row
    // without a match. A timeout of 300 becomes 1000, and 2500 stays 2500.
    so.timeout_ms = std::max(o.timeout_ms, 1000);
    so.retries = o.retries;
    for (const auto& f : discovery.Probe(addresses, so, nullptr)) {
      if (f) probed.push_back(*f);
    }
  }
  // If every row has an address, probed is empty here and the addresses alone decide.
  const RowMatch match = MatchRows(rows, probed);
  if (!match.error.empty()) throw UsageError{"--from-csv " + match.error};
  // With TARGETs, a row is for one of them or the table is refused: the TARGETs bound the write.
  if (!a.targets.empty()) {
    std::string outside;
    for (const RowTarget& t : match.matched) {
      if (std::find(target_addresses.begin(), target_addresses.end(), t.address) ==
          target_addresses.end()) {
        outside += (outside.empty() ? "" : "\n") + std::string("--from-csv line ") +
                   std::to_string(rows[t.row].line) + ": " + Ipv4Text(t.address) +
                   " is not among the TARGETs; nothing sent";
      }
    }
    if (!outside.empty()) throw UsageError{outside};
  }
  std::vector<Job> jobs;
  std::vector<ChangeSet> wanted;
  std::vector<std::optional<std::array<uint8_t, 6>>> macs;
  SetOptions run;
  run.dry_run = a.dry_run;
  // The three lists grow together, as PreviewLines needs. A filled mac cell goes into the job even
  // if the row was found by its address, which is why the footer says to clear those cells for
  // replacement devices.
  for (const RowTarget& t : match.matched) {
    jobs.push_back(MakeSetJob(t.address, changes[t.row], rows[t.row].mac, run));
    wanted.push_back(changes[t.row]);
    macs.push_back(rows[t.row].mac);
  }
  if (!jobs.empty() && !a.dry_run && !o.yes) {
    std::vector<std::string> texts;
    for (const Job& j : jobs) texts.push_back(Ipv4Text(j.address));
    RequireConfirmable(o, "change settings", secrets.stdin_drained());
    // The preview is an argument, so the devices are linked and compared before the question
    // appears.
    Confirm(o, "change settings", texts, PreviewLines(o, net, jobs, wanted, macs),
            secrets.stdin_drained());
  }
  const int parallel = o.parallel > 0 ? o.parallel : 32;
  // Called even with no jobs, so that the unmatched rows are still handed on. The options passed
  // along name the table's path, not the settings in it.
  const int status = RunJobs(o, net, jobs, parallel, "set", match.unmatched,
                             {{"from_csv", *a.from_csv}, {"dry_run", a.dry_run}});
  // One device that succeeded and still waits is enough for the note; failed jobs do not count.
  const bool waits_for_reboot = std::any_of(
      jobs.begin(), jobs.end(), [](const Job& j) { return !j.failed && j.pending_reboot; });
  if (waits_for_reboot) NoteRebootNeeded(o);
  return status;
}

// Sends one ChangeSet to every resolved address. The key files must be read before the validation,
// which would otherwise not see the keys.
int RunSet(const Options& o, NetworkPorts& net, SetArgs& a) {
  if (a.from_csv) return RunSetFromTable(o, net, a);
  SecretReader secrets;
  if (a.ap_key_file) a.text.ap_key = secrets.Read(*a.ap_key_file, "access-point key");
  if (a.sta_key_file) a.text.sta_key = secrets.Read(*a.sta_key_file, "station key");
  if (a.web_key_file) a.text.web_key = secrets.Read(*a.web_key_file, "web key");
  const ChangeSet changes = ValidatedOrThrow(a.text, "");
  if (a.allow_key_paths) throw UsageError{"--allow-key-paths is for --from-csv"};
  // An empty target list is accepted only with a site. Without one it is refused, not silently
  // taken as all.
  if (a.targets.empty() && !o.site_context) {
    throw UsageError{"give at least one TARGET (an address, a range or all)"};
  }
  if (!a.dry_run) RequireConfirmable(o, "change settings", secrets.stdin_drained());
  const auto addresses = ResolveTargets(o, net, a.targets);
  SetOptions run;
  run.dry_run = a.dry_run;
  std::vector<Job> jobs;
  // No MAC goes with these jobs, since the user named addresses and not particular devices.
  for (uint32_t address : addresses)
    jobs.push_back(MakeSetJob(address, changes, std::nullopt, run));
  if (!a.dry_run && !o.yes) {
    // PreviewLines wants one entry per job, so the same changes and an empty MAC are repeated:
    // five addresses give five of each.
    Confirm(o, "change settings", AddressTexts(addresses),
            PreviewLines(o, net, jobs, std::vector<ChangeSet>(jobs.size(), changes),
                         std::vector<std::optional<std::array<uint8_t, 6>>>(jobs.size())),
            secrets.stdin_drained());
  }
  // What was asked, as the confirmation shows it: keys only as "(new key)".
  const int status = RunJobs(o, net, jobs, o.parallel > 0 ? o.parallel : 32, "set", {},
                             {{"changes", DescribeChanges(changes)}, {"dry_run", a.dry_run}});
  const bool waits_for_reboot = std::any_of(
      jobs.begin(), jobs.end(), [](const Job& j) { return !j.failed && j.pending_reboot; });
  if (waits_for_reboot) NoteRebootNeeded(o);
  return status;
}

// The column names are fetched when the help is built, so the text follows the lists that these
// functions return.
std::string SetFooter() {
  std::string columns;
  for (const auto& c : SettingsTableColumns()) columns += (columns.empty() ? "" : ", ") + c;
  std::string read_only;
  for (const auto& c : SettingsTableReadOnlyColumns()) {
    read_only += (read_only.empty() ? "" : ", ") + c;
  }
  return "--from-csv columns (a header line names them, in any order; an empty cell changes "
         "nothing):\n  " +
         columns +
         "\n"
         "A row goes to its address, or to the device among the TARGETs (default all) that "
         "reports its mac.\n"
         "Keys come from the files the *_key_file columns name (in the table's directory),\n"
         "never from the table. The tables of info --csv and of the exports are taken as they "
         "are;\n"
         "these columns are read past:\n  " +
         read_only +
         "\n"
         "Clear the mac cells to restore a table onto replacement devices at the same addresses.\n"
         "Each device is linked first and gets only the settings that differ from what it "
         "reports;\n"
         "--dry-run shows them, before -> after, and sends nothing.\n"
         "\n"
         "Examples:\n"
         "  kvrctl set 10.0.0.21 --location \"Dock 3\" --modbus-port 1502\n"
         "  kvrctl set all --sta-ssid Plant --sta-key-type wpa --sta-key-file - --reboot\n"
         "  kvrctl set --from-csv fleet.csv 10.0.0.0/24 --dry-run\n"
         "  kvrctl set --from-csv fleet.csv 10.0.0.0/24 --yes";
}

}  // namespace

// Binds the options to one shared SetArgs. The returned action holds the shared_ptr, so the
// Command must be kept while the parser writes into those fields. The Options are held by
// reference and must outlive it as well.
Command AddSetCommand(CLI::App& app, Options& o) {
  auto a = std::make_shared<SetArgs>();
  auto* set = app.add_subcommand("set", "change settings as the setup page's editors do");
  set->add_option("TARGET", a->targets);
  // The limits in these help texts are not enforced by the parser; ValidateChanges judges the
  // values, as it does those of a table.
  set->add_option("--location", a->text.location, "location text (1-31 bytes)");
  set->add_option("--ap-ssid", a->text.ap_ssid, "access-point SSID (1-31 bytes)");
  // Kept in a variable so that --ap-key-file can exclude it: CLI11 then rejects an open access
  // point with a key at parsing. --static and --no-static are paired the same way.
  auto* ap_open = set->add_flag("--ap-open", a->text.ap_open, "open access point (no key)");
  set->add_option("--ap-key-file", a->ap_key_file,
                  "WPA/WPA2 access-point key (8-14 bytes) from a file or - (standard input)")
      ->excludes(ap_open);
  set->add_option("--sta-ssid", a->text.sta_ssid, "station SSID (1-31 bytes)");
  set->add_option("--sta-key-type", a->text.sta_key_type, "open, wep or wpa");
  set->add_option("--sta-key-file", a->sta_key_file,
                  "station key (8-14 bytes) from a file or - (standard input)");
  set->add_option("--mode", a->text.mode, "Wi-Fi mode: ap or station (the device reboots)");
  auto* no_static = set->add_flag("--no-static", a->text.no_static, "static address off");
  set->add_option("--static", a->text.static_address, "static address IP/MASK/GATEWAY")
      ->excludes(no_static);
  set->add_option("--modbus-port", a->text.modbus_port, "Modbus TCP port (0-65535)");
  set->add_option("--web-key-file", a->web_key_file,
                  "web login key (1-5 bytes) from a file or - (standard input)");
  set->add_flag("--reboot", a->text.reboot, "reboot once the settings are written");
  set->add_option("--from-csv", a->from_csv,
                  "a row of settings per device, matched by its address or mac column (the "
                  "columns are listed below)");
  set->add_flag("--dry-run", a->dry_run,
                "link and compare only: print per device what would change, send nothing");
  set->add_flag("--allow-key-paths", a->allow_key_paths,
                "--from-csv: key files may lie outside the table's directory");
  set->add_flag("-y,--yes", o.yes, "do not ask for confirmation");
  AddCommonOptions(*set, o, false);
  AddSiteOptions(*set, o, false);
  set->add_flag("--json", o.json, "JSON records on standard output");
  AddTargetOptions(*set, o);
  set->footer(SetFooter());
  return {set, [&o, a](NetworkPorts& net) { return RunSet(o, net, *a); }};
}

}  // namespace kvrctl
