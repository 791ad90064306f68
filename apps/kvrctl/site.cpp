// kvrctl site and history: the user's sites (name, ranges, adapter, notes), the devices each
// should have, and what changed on a device when. Commands run with --site record into the site
// through JobRecording; everything goes through the site store, never through SQL of our own.

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

#include "apps/kvrctl/cli.h"
#include "fleet/output.h"
#include "fleet/target_range.h"
#include "inventory/site_store.h"
#include "inventory/site_transfer.h"
#include "inventory/store_file.h"
#include "inventory/store_json.h"
#include "protocol/text.h"

namespace kvrctl {

using namespace kvr;
using namespace kvr::fleet;
using kvr::inventory::SiteStore;
using kvr::inventory::StoreError;

// Manages the user's sites, compares the devices found with those expected, and prints a device's
// history. For commands run with --site, PrepareSite opens the store once and leaves a SiteContext
// in the Options, which recording and the expected check then share. A null context stands for a
// run without a site, and StoreOf and SiteIdOf may not be called then. The add, list, show, name
// and history actions open a store of their own instead. What the store refuses is reported as a
// usage error where the user's input caused it, while a failed recording only warns.
struct SiteContext {
  std::unique_ptr<SiteStore> store;
  kvr::inventory::Site site;
  bool warned = false;  // a failed recording is told once; the devices' work goes on
};

namespace {

// For text printed on the terminal. The JSON outputs take the stored text as it is, since the JSON
// writer escapes control characters itself.
std::string Safe(const std::string& text) {
  return TerminalSafe(text);
}

// "Pump room (02:5E:91:00:00:02)": the user's name, else the location last seen, else the MAC.
std::string DeviceLabel(const kvr::inventory::SiteDevice& d) {
  // The MAC follows the name in parentheses, as nothing here relies on names being unique. With
  // neither name nor location it stands alone.
  const std::string& name = !d.name.empty() ? d.name : d.location;
  return name.empty() ? d.mac : Safe(name) + " (" + d.mac + ")";
}

// An absent time is an ordinary case, such as a device that is expected but was not seen yet.
std::string SeenText(const std::optional<int64_t>& ms) {
  return ms ? kvr::inventory::UtcText(*ms) : std::string("never");
}

// Never throws, so a store in trouble does not stop work on the devices. The flag lives in the
// shared context, so several recordings of one command give one warning between them. It can be
// set through const Options because constness does not reach through the pointer.
void RecordingFailed(const Options& o, const StoreError& e) {
  if (!o.site_context || o.site_context->warned) return;
  o.site_context->warned = true;
  std::cerr << "kvrctl: warning: the site store could not record: " << Safe(e.what()) << "\n";
}

// The store compares devices by MAC text, so what a scan found is reduced to that; order and
// repeats are kept.
std::vector<std::string> MacsOf(const std::vector<FoundDevice>& found) {
  std::vector<std::string> macs;
  for (const auto& d : found) macs.push_back(d.info.MacText());
  return macs;
}

// Leaves at least two spaces after the text. "abc" at width 5 gets four, two to fill and two to
// separate, while a text of the full width or more gets just the two. Widths count bytes, not
// columns on the screen.
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + "  " : text + std::string(width - text.size() + 2, ' ');
}

// --- site add ----------------------------------------------------------------------------------

struct SiteArgs {
  // One SiteArgs serves all the subcommands here. name is the site in each that takes one, and
  // fields that belong to another subcommand keep their defaults.
  std::string name;
  std::vector<std::string> ranges;
  std::string adapter;
  std::string notes;
  bool from_scan = false;
  std::vector<std::string> macs;
  std::string mac;          // site name: the device
  std::string device_name;  // site name: what the user calls it
  std::vector<std::string> tags;
};

// Everything the user typed is checked before the store is opened, so a refused name, note or
// range leaves the store untouched.
int RunSiteAdd(const SiteArgs& a) {
  if (a.name.empty()) throw UsageError{"give the site a name"};
  if (const auto problem =
          kvr::inventory::LabelProblem(a.name, kvr::inventory::kMaxSiteNameBytes)) {
    throw UsageError{"the site's name " + *problem};
  }
  if (const auto problem =
          kvr::inventory::LabelProblem(a.notes, kvr::inventory::kMaxNotesBytes, true)) {
    throw UsageError{"--notes: " + *problem};
  }
  if (a.ranges.empty()) throw UsageError{"give the site's ranges with --range"};
  // Checked as a scan would take them, so that a site never holds a range no scan accepts.
  for (const std::string& r : a.ranges) {
    // The parse is used for its verdict alone; the store receives the range as the user wrote it.
    const RangeParse parsed = ParseRange(r);
    if (!parsed.range) throw UsageError{"--range " + Safe(r) + ": " + parsed.error};
  }
  auto store = OpenSiteStore();
  try {
    // An empty adapter is stored as absent. The list then shows null for it in JSON, and
    // PrepareSite leaves the choice of interface alone.
    store->AddSite(a.name, a.ranges,
                   a.adapter.empty() ? std::nullopt : std::optional<std::string>(a.adapter),
                   a.notes);
  } catch (const StoreError& e) {
    // A refusal at this point concerns the values given, hence a usage error. Failure to open the
    // store is a RunError from OpenSiteStore and passes by this handler, which covers only the
    // call above.
    throw UsageError{e.what()};
  }
  std::cout << "site " << Safe(a.name) << " added\n";
  return kExitOk;
}

int RunSiteList(const Options& o) {
  auto store = OpenSiteStore();
  const auto sites = store->Sites();
  // No sites is not an error. With --json it gives an empty array; otherwise a hint goes to
  // standard error and standard output stays empty.
  if (o.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : sites) {
      const auto devices = store->Devices(s.id);
      const size_t expected = static_cast<size_t>(
          std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.expected; }));
      out.push_back({{"name", s.name},
                     {"ranges", s.ranges},
                     {"adapter", s.adapter ? nlohmann::json(*s.adapter) : nlohmann::json(nullptr)},
                     {"notes", s.notes},
                     {"devices", devices.size()},
                     {"expected", expected}});
    }
    std::cout << out.dump(2) << "\n";
    return kExitOk;
  }
  if (sites.empty()) {
    std::cerr << "no sites yet (kvrctl site add NAME --range RANGE)\n";
    return kExitOk;
  }
  for (const auto& s : sites) {
    std::string ranges;
    for (const auto& r : s.ranges) ranges += (ranges.empty() ? "" : ", ") + r;
    const auto devices = store->Devices(s.id);
    // The two counts differ on purpose: ten stored devices of which eight carry the flag print as
    // "10 devices, 8 expected".
    const size_t expected = static_cast<size_t>(
        std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.expected; }));
    std::cout << Safe(s.name) << "  " << Safe(ranges) << "  " << devices.size() << " devices, "
              << expected << " expected" << (s.adapter ? "  adapter " + Safe(*s.adapter) : "")
              << "\n";
  }
  return kExitOk;
}

// Returns the site by value, so the result does not depend on the store staying open. An unknown
// name is a usage error that points to the list.
kvr::inventory::Site SiteOrThrow(SiteStore& store, const std::string& name) {
  const auto site = store.FindSite(name);
  if (!site) throw UsageError{"no site named \"" + Safe(name) + "\" (kvrctl site list)"};
  return *site;
}

// Judges presence by the last recorded scan and does no scan itself, so the states are as old as
// the "last scan" time it prints.
int RunSiteShow(const Options& o, const SiteArgs& a) {
  auto store = OpenSiteStore();
  const auto site = SiteOrThrow(*store, a.name);
  const auto devices = store->Devices(site.id);
  const auto last = store->LastScanOf(site.id);
  // Before the first scan the list of MACs is empty and no device can count as found. state_of
  // therefore tests last before it looks into missing, and says "expected" where "missing" would
  // claim a search that never took place.
  const auto status = store->CheckExpected(site.id, last ? last->macs : std::vector<std::string>{});
  std::set<std::string> missing;
  for (const auto& d : status.missing) missing.insert(d.mac);
  // The order of the tests decides. A replaced device is "replaced" whatever its flag says, and
  // one that was seen but is not expected reads "not expected", not "found".
  auto state_of = [&](const kvr::inventory::SiteDevice& d) -> std::string {
    if (!d.replaced_by.empty()) return "replaced";
    if (!d.expected) return "not expected";
    if (!last) return "expected";
    return missing.count(d.mac) ? "missing" : "found";
  };
  if (o.json) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& d : devices) {
      // Every row has the same keys: absent times, an unknown model and an empty replaced_by
      // become null, while name, firmware and location stay strings even when empty.
      rows.push_back(
          {{"mac", d.mac},
           {"name", d.name},
           {"tags", d.tags},
           {"expected", d.expected},
           {"state", state_of(d)},
           {"address", d.address},
           {"model", d.model_code
                         ? nlohmann::json(ShortModelName(static_cast<uint8_t>(*d.model_code)))
                         : nlohmann::json(nullptr)},
           {"firmware", d.firmware},
           {"location", d.location},
           {"first_seen", d.first_seen_ms
                              ? nlohmann::json(kvr::inventory::UtcText(*d.first_seen_ms))
                              : nlohmann::json(nullptr)},
           {"last_seen", d.last_seen_ms ? nlohmann::json(kvr::inventory::UtcText(*d.last_seen_ms))
                                        : nlohmann::json(nullptr)},
           {"replaced_by",
            d.replaced_by.empty() ? nlohmann::json(nullptr) : nlohmann::json(d.replaced_by)},
           {"replaced", d.replaced_ms ? nlohmann::json(kvr::inventory::UtcText(*d.replaced_ms))
                                      : nlohmann::json(nullptr)}});
    }
    std::cout << nlohmann::json(
                     {{"name", site.name},
                      {"ranges", site.ranges},
                      {"notes", site.notes},
                      {"expected", status.expected()},
                      {"found", status.found.size()},
                      {"missing", status.missing.size()},
                      {"last_scan", last ? nlohmann::json(kvr::inventory::UtcText(last->at_ms))
                                         : nlohmann::json(nullptr)},
                      {"devices", rows}})
                     .dump(2)
              << "\n";
    return kExitOk;
  }
  std::string ranges;
  for (const auto& r : site.ranges) ranges += (ranges.empty() ? "" : ", ") + r;
  std::cout << "site " << Safe(site.name) << ": " << Safe(ranges) << "\n";
  if (!site.notes.empty()) std::cout << "notes: " << Safe(site.notes) << "\n";
  std::cout << "last scan: " << (last ? kvr::inventory::UtcText(last->at_ms) : "none") << "\n";
  std::cout << "expected " << status.expected() << ", found " << status.found.size() << ", missing "
            << status.missing.size() << "\n";
  if (devices.empty()) return kExitOk;
  const std::vector<std::string> header = {"MAC",   "NAME",     "STATE",    "ADDRESS",
                                           "MODEL", "FIRMWARE", "LOCATION", "LAST SEEN"};
  std::vector<std::vector<std::string>> rows = {header};
  for (const auto& d : devices) {
    // The table has no column for the replacement, so its MAC goes into the state; the JSON keeps
    // "replaced" and gives the MAC under its own key.
    const std::string state = d.replaced_by.empty() ? state_of(d) : "replaced by " + d.replaced_by;
    // Texts pass through Safe before the widths are measured, so the columns fit what is really
    // printed.
    rows.push_back({d.mac, Safe(d.name), state, d.address,
                    d.model_code ? ShortModelName(static_cast<uint8_t>(*d.model_code)) : "",
                    d.firmware, Safe(d.location), SeenText(d.last_seen_ms)});
  }
  // The header is the first row and counts towards the widths. A MAC has 17 characters, so the
  // heading "MAC" is followed by 16 spaces: 14 to fill and 2 to separate.
  std::vector<size_t> widths(header.size(), 0);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    // The last column is not padded, which spares the lines trailing spaces.
    for (size_t i = 0; i < r.size(); ++i) line += i + 1 < r.size() ? Padded(r[i], widths[i]) : r[i];
    std::cout << line << "\n";
  }
  return kExitOk;
}

// Takes the expected set from a scan or from the MACs given. PrepareSite has to come first,
// because the scan needs the site's ranges and the recording and StoreOf need its context.
int RunSiteExpect(Options& o, NetworkPorts& net, const SiteArgs& a) {
  // Both sides are equal in exactly the two wrong cases: --from-scan together with MACs (true and
  // true), and neither of them (false and false).
  if (a.from_scan == !a.macs.empty()) {
    throw UsageError{"give either --from-scan or the expected devices' MACs"};
  }
  // The positional name takes the place of --site, so that the shared preparation can be used
  // unchanged.
  o.site = a.name;
  PrepareSite(o);
  std::vector<std::string> macs = a.macs;
  if (a.from_scan) {
    const ScanPlan plan = PlanScanOrThrow(o, o.ranges);
    JobRecording recording(o, "scan", o.ranges, nlohmann::json{{"for", "expected set"}});
    const ScanReport report = RunScan(o, net, plan);
    // The devices found are recorded even if the scan turns out incomplete; only the expected set
    // depends on a complete one.
    for (const auto& d : report.devices) recording.Found(d);
    recording.Finish(report.complete() ? "done" : "failed");
    // A partial scan would leave out devices that are there, and they would no longer be expected.
    // Finish runs before this throw, so the job is already marked as failed.
    if (!report.complete()) {
      throw RunError{"the scan was not complete; the expected set is left as it was"};
    }
    macs = MacsOf(report.devices);
  }
  try {
    StoreOf(o).SetExpected(SiteIdOf(o), macs);
  } catch (const StoreError& e) {
    throw UsageError{e.what()};
  }
  std::cout << macs.size() << " devices expected at " << Safe(a.name) << "\n";
  return kExitOk;
}

// The site is looked up first, so an unknown site is reported before any fault in the name or
// tags.
int RunSiteName(const SiteArgs& a) {
  auto store = OpenSiteStore();
  const auto site = SiteOrThrow(*store, a.name);
  // As a site's document takes them, so that every site can be exported and imported.
  if (const auto problem =
          kvr::inventory::LabelProblem(a.device_name, kvr::inventory::kMaxDeviceNameBytes)) {
    throw UsageError{"the device's name " + *problem};
  }
  if (a.tags.size() > kvr::inventory::kMaxTags) {
    throw UsageError{"--tag: at most " + std::to_string(kvr::inventory::kMaxTags) + " tags"};
  }
  for (const std::string& tag : a.tags) {
    if (tag.empty()) throw UsageError{"--tag: a tag is not empty"};
    if (const auto problem = kvr::inventory::LabelProblem(tag, kvr::inventory::kMaxTagBytes)) {
      throw UsageError{"--tag: " + *problem};
    }
  }
  try {
    // The whole tag list is handed over, not additions to it; without --tag that list is empty.
    store->NameDevice(site.id, a.mac, a.device_name, a.tags);
  } catch (const StoreError& e) {
    throw UsageError{e.what()};
  }
  return kExitOk;
}

// --- history -----------------------------------------------------------------------------------

std::string ChangeText(const kvr::inventory::HistoryEntry& e) {
  // Locations and SSIDs are free text, so quotes show empty values and spaces at the ends. An
  // absent value is a bare dash and cannot be mistaken for a location "-".
  auto quoted = [&](const std::optional<std::string>& v) {
    if (!v) return std::string("-");
    return e.field == "location" || e.field.ends_with("ssid") ? "\"" + Safe(*v) + "\"" : Safe(*v);
  };
  // These three events name one value, not a change between two, so they return before the arrow
  // form. "replaces" reads before, the other two read after.
  if (e.kind == "first seen") return "first seen at " + Safe(e.after.value_or(""));
  if (e.kind == "replaced") return "replaced by " + Safe(e.after.value_or(""));
  if (e.kind == "replaces") return "took the place of " + Safe(e.before.value_or(""));
  // A setting without an earlier value has nothing to the left of an arrow, so it prints as
  // location: "Dock 3".
  if (e.kind == "setting" && !e.before) return e.field + ": " + quoted(e.after);
  // Settings go by their field, other kinds by the kind itself. A moved device prints as location:
  // "Dock 3" -> "Dock 4".
  const std::string what = e.kind == "setting" ? e.field : e.kind;
  return what + ": " + quoted(e.before) + " -> " + quoted(e.after);
}

int RunHistory(const Options& o, const std::string& device) {
  auto store = OpenSiteStore();
  std::vector<kvr::inventory::HistoryEntry> entries;
  try {
    entries = store->History(device);
  } catch (const StoreError& e) {
    throw UsageError{e.what()};
  }
  if (o.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : entries) out.push_back(kvr::inventory::HistoryJson(e));
    std::cout << out.dump(2) << "\n";
    return kExitOk;
  }
  // With --json an empty history was already answered above with an empty array and success; for a
  // reader at the terminal it is an error.
  if (entries.empty()) throw RunError{"nothing recorded of " + Safe(device)};
  for (const auto& e : entries) {
    std::string by;
    // The job that made the change is named if known, otherwise the one that noticed it. With
    // neither, nothing is appended.
    if (e.job_id) {
      by = "  (" + e.job_kind + ", job " + std::to_string(*e.job_id) + ")";
    } else if (e.seen_job_id) {
      by = "  (seen by job " + std::to_string(*e.seen_job_id) + ")";
    }
    std::cout << kvr::inventory::UtcText(e.at_ms) << "  " << Safe(e.site) << "  " << e.mac << "  "
              << ChangeText(e) << by << "\n";
  }
  return kExitOk;
}

}  // namespace

// --- shared with the other commands
// ---------------------------------------------------------------

std::unique_ptr<SiteStore> OpenSiteStore() {
  // Both ways of failing here end as a RunError, since a store that cannot be opened is not a
  // mistake in the command line.
  const auto path = kvr::inventory::DefaultStorePath();
  if (!path) throw RunError{"the site store has no place: neither XDG_CONFIG_HOME nor HOME is set"};
  try {
    return std::make_unique<SiteStore>(*path);
  } catch (const StoreError& e) {
    throw RunError{e.what()};
  }
}

// Does nothing without --site or when a context exists, so it may be called more than once. Ranges
// and adapter given by the user win, and the site only fills the gaps. The context is set last: if
// the store cannot be opened or the site is unknown, the Options stay as they were.
void PrepareSite(Options& o) {
  if (o.site.empty() || o.site_context) return;
  auto context = std::make_shared<SiteContext>();
  context->store = OpenSiteStore();
  context->site = SiteOrThrow(*context->store, o.site);
  if (o.ranges.empty()) o.ranges = context->site.ranges;
  if (o.interface_name.empty() && context->site.adapter) o.interface_name = *context->site.adapter;
  o.site_context = std::move(context);
}

// Needs a prepared site, as the context is dereferenced without a test. The reference holds only
// while some copy of the context is alive.
SiteStore& StoreOf(const Options& o) {
  return *o.site_context->store;
}
int64_t SiteIdOf(const Options& o) {
  return o.site_context->site.id;
}
// May be called without a site, and is then empty. These are the site's stored ranges, which
// differ from o.ranges when the user gave ranges of their own.
std::vector<std::string> SiteRanges(const Options& o) {
  return o.site_context ? o.site_context->site.ranges : std::vector<std::string>{};
}

// Lets a command create a recording whether or not a site was named: without one the base class
// gets no store and no site id. Store errors go to RecordingFailed. The callback holds the Options
// by reference, so they must outlive the recording.
JobRecording::JobRecording(const Options& o, const std::string& kind, const nlohmann::json& targets,
                           const nlohmann::json& options)
    : kvr::inventory::JobRecording(
          o.site_context ? o.site_context->store.get() : nullptr,
          o.site_context ? std::optional<int64_t>(o.site_context->site.id) : std::nullopt, kind,
          targets, options, [&o](const StoreError& e) { RecordingFailed(o, e); }) {}

// True means that an expected device is missing, which a caller can turn into its exit code. False
// has several meanings: all found, no site, nothing expected, or a store that could not be asked.
bool ReportExpected(const Options& o, const std::vector<FoundDevice>& found,
                    const std::vector<uint32_t>* scanned) {
  if (!o.site_context) return false;
  kvr::inventory::ExpectedStatus status;
  try {
    status = StoreOf(o).CheckExpected(SiteIdOf(o), MacsOf(found));
  } catch (const StoreError& e) {
    RecordingFailed(o, e);
    return false;
  }
  if (scanned) {
    const std::set<uint32_t> hosts(scanned->begin(), scanned->end());
    std::erase_if(status.missing, [&](const kvr::inventory::SiteDevice& d) {
      const auto address = ParseIpv4(d.address);
      return !address || !hosts.count(*address);
    });
  }
  // A site without an expected set cannot miss anything, so this is a hint that --quiet drops and
  // not a failure.
  if (status.expected() == 0) {
    if (!o.quiet) {
      std::cerr << "note: no devices are expected at " << Safe(o.site)
                << " yet (kvrctl site expect " << Safe(o.site) << " --from-scan)\n";
    }
    return false;
  }
  // Never quiet: a device the site should have is not there.
  std::string line = std::to_string(status.found.size()) + " of " +
                     std::to_string(status.expected()) + " expected devices found";
  if (!status.missing.empty()) {
    line += "; missing: ";
    for (size_t i = 0; i < status.missing.size(); ++i) {
      line += (i ? ", " : "") + DeviceLabel(status.missing[i]);
    }
  }
  // Standard error keeps this line out of whatever results the command writes to standard output.
  std::cerr << line << "\n";
  return !status.missing.empty();
}

void AddSiteOptions(CLI::App& cmd, Options& o, bool scan) {
  cmd.add_option("--site", o.site,
                 "record into this site (kvrctl site list); its ranges are what `all` scans");
  if (scan) {
    cmd.add_flag("--allow-missing", o.allow_missing,
                 "with --site: exit 0 although expected devices are missing");
  }
}

// All subcommands share one SiteArgs, and the action asks each of them whether it was parsed.
// Their pointers belong to the CLI11 app, so the app, like the Options, must still exist when the
// action runs.
Command AddSiteCommand(CLI::App& app, Options& o) {
  auto a = std::make_shared<SiteArgs>();
  auto* site = app.add_subcommand("site", "the sites kept on this PC: ranges, expected devices");
  // Exactly one subcommand is required, so at most one branch of the dispatch below can apply.
  site->require_subcommand(1);
  auto* add = site->add_subcommand("add", "add a site with its ranges");
  add->add_option("NAME", a->name)->required();
  add->add_option("--range", a->ranges, "CIDR, start-end or an address (repeatable)")->required();
  add->add_option("--adapter", a->adapter, "the adapter its scans use");
  add->add_option("--notes", a->notes, "notes kept with the site");
  auto* list = site->add_subcommand("list", "the sites, their ranges and device counts");
  list->add_flag("--json", o.json, "JSON on standard output");
  auto* show =
      site->add_subcommand("show", "a site's devices: expected, found, missing, last seen");
  show->add_option("NAME", a->name)->required();
  show->add_flag("--json", o.json, "JSON on standard output");
  auto* expect = site->add_subcommand(
      "expect", "set the devices a site should have: what a scan of it finds, or MACs");
  expect->add_option("NAME", a->name)->required();
  expect->add_option("MAC", a->macs, "the expected devices' MAC addresses");
  expect->add_flag("--from-scan", a->from_scan, "scan the site's ranges and expect what is found");
  AddCommonOptions(*expect, o, false);
  auto* name = site->add_subcommand("name", "give a device of a site a name and tags");
  name->add_option("NAME", a->name, "the site")->required();
  name->add_option("MAC", a->mac, "the device's MAC address")->required();
  // Required although it may be empty, so that taking a name away has to be written out as "".
  name->add_option("DEVICE_NAME", a->device_name, "what the device is called (empty: none)")
      ->required();
  name->add_option("--tag", a->tags, "a tag (repeatable); the tags given replace the old ones");
  site->footer(
      "The sites live in the user's configuration directory (sites.db in ~/.config/kvr, or\n"
      "%APPDATA%\\kvr on Windows); keys are never kept there.\n"
      "\n"
      "Examples:\n"
      "  kvrctl site add \"Plant 4\" --range 10.0.0.0/24 --range 10.0.1.20-40\n"
      "  kvrctl site expect \"Plant 4\" --from-scan\n"
      "  kvrctl site name \"Plant 4\" 02:5E:91:C3:60:01 \"Pump room\" --tag water\n"
      "  kvrctl scan --site \"Plant 4\"                 exits 1 when an expected device is "
      "missing\n"
      "  kvrctl site show \"Plant 4\"\n"
      "  kvrctl site export \"Plant 4\" > plant4.json   and on the other PC: kvrctl site import "
      "plant4.json");
  const auto transfer = AddSiteTransferCommands(*site, o);
  return {site, [&o, a, add, list, show, expect, name, transfer](NetworkPorts& net) {
            // Export and import get the first turn: a status from transfer() means that one of
            // them ran, and an empty result lets the chain below go on.
            if (const auto status = transfer()) return *status;
            if (add->parsed()) return RunSiteAdd(*a);
            if (list->parsed()) return RunSiteList(o);
            if (show->parsed()) return RunSiteShow(o, *a);
            if (expect->parsed()) return RunSiteExpect(o, net, *a);
            if (name->parsed()) return RunSiteName(*a);
            return kExitUsage;
          }};
}

// The parser writes the argument into a shared string that the action keeps alive. The network
// ports are ignored, because the history comes from the store alone and the device need not be
// reachable.
Command AddHistoryCommand(CLI::App& app, Options& o) {
  auto device = std::make_shared<std::string>();
  auto* history = app.add_subcommand("history", "what changed on a device, when, and by which job");
  history->add_option("DEVICE", *device, "a MAC, or the address a device was last seen at")
      ->required();
  history->add_flag("--json", o.json, "JSON on standard output");
  history->footer(
      "Examples:\n"
      "  kvrctl history 02:5E:91:C3:60:01\n"
      "  kvrctl history 10.0.0.21 --json");
  return {history, [&o, device](NetworkPorts&) { return RunHistory(o, *device); }};
}

}  // namespace kvrctl
