/*
 * Records what scans and jobs saw of each site's devices, as a current state and as a log of
 * changes, in one SQLite database. A device record is reduced to an Observation, and Observe
 * compares it with the stored rows, logs the differences as events and then overwrites the rows.
 * Device lists read the current rows, histories read the events, and restore points use both.
 * Foreign keys are enforced, so a job must be started before results can refer to it, and a scan
 * counts as a site's last one only once it is finished as done. Device rows appear on first
 * mention, inside the transaction of the method that needs them.
 */
#include "inventory/site_store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "fleet/change_diff.h"
#include "fleet/output.h"
#include "inventory/schema.h"
#include "inventory/sqlite_db.h"
#include "inventory/store_file.h"
#include "protocol/text.h"

namespace kvr::inventory {

namespace {

// The settings a device record carries that are no secret, by their settings-table names.
const std::vector<std::string> kRecordedSettings = {
    "location",     "ap_ssid",   "ap_key_type", "sta_ssid",
    "sta_key_type", "wifi_mode", "modbus_port", "static",
};

// The false turns off exceptions: text that does not parse, an empty one included, yields a
// discarded value and so the fallback. One unreadable column then does not stop a whole listing.
nlohmann::json ParseJsonOr(const std::string& text, nlohmann::json fallback) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

// Text that is not a JSON array gives an empty list, and elements that are not texts are dropped:
// ["a", 3, "b"] gives a and b.
std::vector<std::string> TextList(const std::string& json_text) {
  std::vector<std::string> out;
  const nlohmann::json j = ParseJsonOr(json_text, nlohmann::json::array());
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A MAC as typed ("02-5e-91-..", lower case) in the form the store keeps; nothing when not one.
std::optional<std::string> NormalMac(const std::string& text) {
  std::string t = text;
  // "02-5e-91-c3-60-01" becomes "02:5e:91:c3:60:01" here and leaves as "02:5E:91:C3:60:01".
  // Devices are matched by plain text equality, so every MAC a user types has to pass through this
  // before it is looked up or stored.
  std::replace(t.begin(), t.end(), '-', ':');
  const auto mac = ParseMacText(t);
  if (!mac) return std::nullopt;
  return MacText(*mac);
}

// ReadDevice takes these by position, so the order here and its offsets must change together. The
// two subqueries name the table devices, so a query using this list must select from it without an
// alias. A subquery without a row gives NULL and keeps the device in the result.
constexpr const char* kDeviceColumns =
    "mac, name, tags, expected, first_seen_ms, last_seen_ms, address, model_code, firmware, "
    "(SELECT value FROM settings WHERE device_id = devices.id AND field = 'location'), "
    "(SELECT mac FROM devices AS r WHERE r.id = devices.replaced_by), replaced_ms";

// `first` is the column at which the device's twelve columns start. NULL texts become empty ones,
// while the times and the model code stay absent, so that never seen differs from zero.
SiteDevice ReadDevice(const Statement& s, int first) {
  SiteDevice d;
  d.mac = s.Text(first);
  d.name = s.Text(first + 1);
  d.tags = TextList(s.Text(first + 2));
  d.expected = s.Int(first + 3) != 0;
  d.first_seen_ms = s.OptionalInt(first + 4);
  d.last_seen_ms = s.OptionalInt(first + 5);
  d.address = s.OptionalText(first + 6).value_or("");
  if (const auto code = s.OptionalInt(first + 7)) d.model_code = static_cast<int>(*code);
  d.firmware = s.OptionalText(first + 8).value_or("");
  d.location = s.OptionalText(first + 9).value_or("");
  d.replaced_by = s.OptionalText(first + 10).value_or("");
  d.replaced_ms = s.OptionalInt(first + 11);
  return d;
}

}  // namespace

const std::vector<std::string>& RecordedSettings() {
  return kRecordedSettings;
}

// The system clock rather than a steady one, since these times are compared across runs and
// programs. It can step back when the PC's clock is set, so a later record may carry an earlier
// time.
int64_t SystemWallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One device record cut down to what is compared and stored. The MAC must be in the stored form.
// `settings` lists only the fields the record really carried: a field left out keeps its recorded
// value and gets no event.
struct SiteStore::Observation {
  std::string mac;
  std::string address;
  int model_code = 0;
  std::string firmware;
  std::vector<std::pair<std::string, std::string>> settings;
};

SiteStore::SiteStore(const std::filesystem::path& path, WallClock clock)
    : clock_(std::move(clock)) {
  PrepareStoreFile(path);
  db_ = std::make_unique<SqliteDb>(StorePathText(path), true);
  // Set before the journal mode and the migration, either of which may meet another program's
  // lock.
  db_->SetBusyTimeout(kBusyTimeoutMs);
  // SQLite keeps this setting per connection, so each open asks for it. Without it the cascades
  // and SET NULL rules of the schema would not run. It also has no effect inside a transaction, so
  // it comes before the migration.
  db_->Exec("PRAGMA foreign_keys = ON");
  // WAL: readers never wait for the writer, and a writer killed midway leaves the last committed
  // transaction whole. The mode is kept in the file; asking again is cheap.
  {
    Statement wal(*db_, "PRAGMA journal_mode = WAL");
    wal.Step();
    // SQLite answers with the mode now in force instead of an error, so a refusal shows as another
    // word, such as "delete".
    if (wal.Text(0) != "wal") throw StoreError("the site store cannot use a write-ahead log");
  }
  // With a write-ahead log this level skips the sync at each commit: a power cut may lose the
  // newest commits but does not corrupt the database.
  db_->Exec("PRAGMA synchronous = NORMAL");
  // A deleted row's bytes are overwritten, not left in free pages.
  db_->Exec("PRAGMA secure_delete = ON");
  Migrate(*db_);
}

SiteStore::~SiteStore() = default;

int SiteStore::SchemaVersion() {
  return SchemaVersionOf(*db_);
}

// --- sites -------------------------------------------------------------------------------------

Site SiteStore::AddSite(const std::string& name, const std::vector<std::string>& ranges,
                        const std::optional<std::string>& adapter, const std::string& notes) {
  if (name.empty()) throw StoreError("a site needs a name");
  // Opened before the name is looked up, so no other program can take the name between the check
  // and the insert. The UNIQUE column would refuse a duplicate too, but without this message.
  Transaction t(*db_);
  {
    Statement exists(*db_, "SELECT 1 FROM sites WHERE name = ?1");
    exists.Bind(1, name);
    if (exists.Step()) throw StoreError("site \"" + name + "\" exists already");
  }
  Statement s(*db_,
              "INSERT INTO sites (name, ranges, adapter, notes, created_ms) VALUES (?1, ?2, ?3, "
              "?4, ?5)");
  // LastScanOf compares this JSON text with the targets text of a job, so both have to be written
  // by the same kind of dump.
  s.Bind(1, name).Bind(2, nlohmann::json(ranges).dump()).Bind(3, adapter).Bind(4, notes);
  s.Bind(5, clock_());
  s.Run();
  Site site{db_->LastInsertId(), name, ranges, adapter, notes};
  t.Commit();
  return site;
}

std::vector<Site> SiteStore::Sites() {
  std::vector<Site> out;
  // SQLite's default text order goes by bytes, so "Zoo" comes before "attic".
  Statement s(*db_, "SELECT id, name, ranges, adapter, notes FROM sites ORDER BY name");
  while (s.Step()) {
    out.push_back({s.Int(0), s.Text(1), TextList(s.Text(2)), s.OptionalText(3), s.Text(4)});
  }
  return out;
}

std::optional<Site> SiteStore::FindSite(const std::string& name) {
  Statement s(*db_, "SELECT id, name, ranges, adapter, notes FROM sites WHERE name = ?1");
  s.Bind(1, name);
  if (!s.Step()) return std::nullopt;
  return Site{s.Int(0), s.Text(1), TextList(s.Text(2)), s.OptionalText(3), s.Text(4)};
}

// --- jobs --------------------------------------------------------------------------------------

int64_t SiteStore::StartJob(const std::optional<int64_t>& site_id, const std::string& kind,
                            const nlohmann::json& targets, const nlohmann::json& options) {
  // The row starts as 'running' with no end time and stays so until FinishJob. It is committed at
  // once, so later results, each in a transaction of its own, can refer to the id.
  Transaction t(*db_);
  Statement s(*db_,
              "INSERT INTO jobs (site_id, kind, targets, options, started_ms, state) VALUES (?1, "
              "?2, ?3, ?4, ?5, 'running')");
  s.Bind(1, site_id).Bind(2, kind).Bind(3, targets.dump()).Bind(4, options.dump());
  s.Bind(5, clock_());
  s.Run();
  const int64_t id = db_->LastInsertId();
  t.Commit();
  return id;
}

// The state is stored as given. Only 'done' makes a scan eligible for LastScanOf, and a second
// call replaces both the state and the end time.
void SiteStore::FinishJob(int64_t job_id, const std::string& state) {
  Transaction t(*db_);
  Statement s(*db_, "UPDATE jobs SET state = ?1, ended_ms = ?2 WHERE id = ?3");
  s.Bind(1, state).Bind(2, clock_()).Bind(3, job_id);
  s.Run();
  t.Commit();
}

std::vector<JobSummary> SiteStore::Jobs(size_t limit) {
  std::vector<JobSummary> out;
  // The left join keeps jobs that have no site, whether started without one or left without one
  // when the site was deleted. Newest first goes by id, not by start time, so a clock set back
  // does not reorder them.
  Statement s(*db_,
              "SELECT jobs.id, sites.name, kind, targets, options, started_ms, ended_ms, state, "
              "(SELECT COUNT(*) FROM job_results WHERE job_id = jobs.id) FROM jobs LEFT JOIN "
              "sites ON sites.id = jobs.site_id ORDER BY jobs.id DESC LIMIT ?1");
  // A limit of 0 gives no rows. The largest size_t turns into -1, which SQLite takes as no limit.
  s.Bind(1, static_cast<int64_t>(limit));
  while (s.Step()) {
    JobSummary j;
    j.id = s.Int(0);
    j.site = s.OptionalText(1);
    j.kind = s.Text(2);
    j.targets = ParseJsonOr(s.Text(3), nlohmann::json::array());
    j.options = ParseJsonOr(s.Text(4), nlohmann::json::object());
    j.started_ms = s.Int(5);
    j.ended_ms = s.OptionalInt(6);
    j.state = s.Text(7);
    j.results = static_cast<int>(s.Int(8));
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> SiteStore::JobResults(int64_t job_id) {
  std::vector<nlohmann::json> out;
  // Ids follow the order of recording. A result that does not parse comes back as an empty object,
  // so the list still has one entry for each row.
  Statement s(*db_, "SELECT result FROM job_results WHERE job_id = ?1 ORDER BY id");
  s.Bind(1, job_id);
  while (s.Step()) out.push_back(ParseJsonOr(s.Text(0), nlohmann::json::object()));
  return out;
}

// --- recording ---------------------------------------------------------------------------------

int64_t SiteStore::DeviceId(int64_t site_id, const std::string& mac, int64_t now) {
  {
    // Look up, then insert on a miss: the caller must hold a transaction, or another program could
    // add the same device between the two.
    Statement s(*db_, "SELECT id FROM devices WHERE site_id = ?1 AND mac = ?2");
    s.Bind(1, site_id).Bind(2, mac);
    if (s.Step()) return s.Int(0);
  }
  // Only the identity is filled in. first_seen_ms stays NULL, so a device known just from
  // SetExpected or NameDevice counts as never seen, and its first sighting is still logged when it
  // comes.
  Statement add(*db_, "INSERT INTO devices (site_id, mac) VALUES (?1, ?2)");
  add.Bind(1, site_id).Bind(2, mac);
  add.Run();
  (void)now;
  return db_->LastInsertId();
}

// The stored row is read and compared before it is updated; the other way round the new values
// would be compared with themselves and no change would be logged. The caller holds the
// transaction that keeps events and rows in step.
void SiteStore::Observe(int64_t site_id, const std::optional<int64_t>& made_by, int64_t seen_by,
                        const Observation& seen, int64_t now) {
  const int64_t device = DeviceId(site_id, seen.mac, now);
  Statement event(*db_,
                  "INSERT INTO events (device_id, at_ms, job_id, seen_job_id, kind, field, old, "
                  "new) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  auto add_event = [&](const std::optional<int64_t>& by, const std::string& kind,
                       const std::string& field, const std::optional<std::string>& before,
                       const std::optional<std::string>& after) {
    // SQLite refuses new bindings on a statement that has run until it is reset, and this one
    // serves every event of the observation.
    event.Reset();
    event.Bind(1, device).Bind(2, now).Bind(3, by).Bind(4, seen_by).Bind(5, kind).Bind(6, field);
    event.Bind(7, before).Bind(8, after);
    event.Run();
  };

  std::optional<int64_t> first_seen;
  std::optional<std::string> address, firmware;
  std::optional<int64_t> model;
  {
    Statement s(*db_,
                "SELECT first_seen_ms, address, model_code, firmware FROM devices WHERE id = ?1");
    s.Bind(1, device);
    s.Step();
    first_seen = s.OptionalInt(0);
    address = s.OptionalText(1);
    model = s.OptionalInt(2);
    firmware = s.OptionalText(3);
  }
  // In a row DeviceId has just added, the address, model and firmware are NULL, so the three tests
  // below stay silent and this single event stands for all of them.
  if (!first_seen) add_event(std::nullopt, "first seen", "", std::nullopt, seen.address);
  // An address change names no making job, even when `made_by` is set; changes of model and
  // firmware do.
  if (address && *address != seen.address) {
    add_event(std::nullopt, "address", "", address, seen.address);
  }
  if (model && *model != seen.model_code) {
    add_event(made_by, "model", "", fleet::ShortModelName(static_cast<uint8_t>(*model)),
              fleet::ShortModelName(static_cast<uint8_t>(seen.model_code)));
  }
  if (firmware && *firmware != seen.firmware) {
    add_event(made_by, "firmware", "", firmware, seen.firmware);
  }
  {
    // Seen at 1000 and again at 5000, a device keeps 1000 as its first time and gets 5000 as its
    // last.
    Statement s(*db_,
                "UPDATE devices SET first_seen_ms = COALESCE(first_seen_ms, ?1), last_seen_ms = "
                "?1, address = ?2, model_code = ?3, firmware = ?4 WHERE id = ?5");
    s.Bind(1, now).Bind(2, seen.address).Bind(3, static_cast<int64_t>(seen.model_code));
    s.Bind(4, seen.firmware).Bind(5, device);
    s.Run();
  }

  for (const auto& [field, value] : seen.settings) {
    std::optional<std::string> before;
    {
      // `before` stays empty when the field was never recorded, which is not the same as a
      // recorded empty text.
      Statement s(*db_, "SELECT value FROM settings WHERE device_id = ?1 AND field = ?2");
      s.Bind(1, device).Bind(2, field);
      if (s.Step()) before = s.Text(0);
    }
    // A write that waited for a reboot shows now: the job that wrote it made the change.
    std::optional<int64_t> by = made_by;
    {
      // The value has to match as well. Say job 7 wrote location "Attic" over "Hall": a look that
      // still reads "Hall" leaves the write waiting, and the first that reads "Attic" credits job
      // 7, not the job that looked.
      Statement p(*db_,
                  "SELECT job_id FROM pending_writes WHERE device_id = ?1 AND field = ?2 AND "
                  "value = ?3");
      p.Bind(1, device).Bind(2, field).Bind(3, value);
      if (p.Step()) {
        by = p.Int(0);
        // Done before the test for an unchanged value, so a write that only repeats what was
        // recorded is cleared too and cannot be credited with some later change.
        Statement done(*db_, "DELETE FROM pending_writes WHERE device_id = ?1 AND field = ?2");
        done.Bind(1, device).Bind(2, field);
        done.Run();
      }
    }
    if (before && *before == value) continue;
    // With no earlier value it is unknown who set this one, so the first recording names no job.
    // The event is still needed, because SettingsAt rebuilds past values from events.
    add_event(before ? by : std::nullopt, "setting", field, before, value);
    Statement s(*db_,
                "INSERT INTO settings (device_id, field, value) VALUES (?1, ?2, ?3) ON CONFLICT "
                "(device_id, field) DO UPDATE SET value = excluded.value");
    s.Bind(1, device).Bind(2, field).Bind(3, value);
    s.Run();
  }
}

void SiteStore::RecordFound(const std::optional<int64_t>& site_id, int64_t job_id, uint32_t address,
                            const DeviceInfo& info) {
  // Read once, so the device row, its events and the job's result carry the same time.
  const int64_t now = clock_();
  Observation seen;
  seen.mac = info.MacText();
  seen.address = Ipv4Text(address);
  seen.model_code = info.device_type_code;
  seen.firmware = info.FirmwareText();
  // Just the location, the one setting a scan's record carries. Listing the others here would make
  // Observe record values that were not read.
  seen.settings = {{"location", fleet::RecordValue("location", info)}};
  nlohmann::json result = fleet::DeviceJson(address, info, false);
  result["ok"] = true;
  Transaction t(*db_);
  // A scan changes nothing on a device, so it is named as the look that saw a difference and not
  // as its maker.
  if (site_id) Observe(*site_id, std::nullopt, job_id, seen, now);
  Statement s(*db_,
              "INSERT INTO job_results (job_id, address, mac, ok, result, at_ms) VALUES (?1, ?2, "
              "?3, 1, ?4, ?5)");
  s.Bind(1, job_id).Bind(2, seen.address).Bind(3, seen.mac).Bind(4, result.dump()).Bind(5, now);
  s.Run();
  t.Commit();
}

void SiteStore::RecordResult(const std::optional<int64_t>& site_id, int64_t job_id,
                             const fleet::Job& job, const std::string& operation) {
  const int64_t now = clock_();
  // Built before the transaction opens, which keeps the time other writers wait short.
  const nlohmann::json result = fleet::ResultJson(job, operation);
  auto observation = [&](const DeviceInfo& info) {
    Observation seen;
    seen.mac = info.MacText();
    seen.address = Ipv4Text(job.address);
    seen.model_code = info.device_type_code;
    seen.firmware = info.FirmwareText();
    // Going by this fixed list keeps the keys out: a field that is not in it never reaches the
    // settings or events tables from here.
    for (const std::string& field : kRecordedSettings) {
      seen.settings.emplace_back(field, fleet::RecordValue(field, info));
    }
    return seen;
  };
  Transaction t(*db_);
  const bool linked = job.link.has_value();  // kept only from an accepted reply
  if (site_id && linked) {
    // The record before the job: what changed until then was not this job's doing.
    Observe(*site_id, std::nullopt, job_id, observation(*job.link), now);
    // This compares with the rows written just above, so what differs is credited to the job. With
    // "Hall" stored, "Shed" in the link and "Attic" in the relink, Hall to Shed is logged without
    // a maker and Shed to Attic under this job.
    if (job.relink) {
      Observe(*site_id, job_id, job_id, observation(*job.relink), now);
    } else if (job.pending_reboot && !job.failed) {
      // No record after the reboot exists yet, so the writes are parked until an observation shows
      // them. The row is there already, since Observe has just found or added it.
      const int64_t device = DeviceId(*site_id, job.link->MacText(), now);
      // One waiting write for each field: a later job's value replaces an earlier one's, and the
      // credit moves with it.
      Statement p(*db_,
                  "INSERT INTO pending_writes (device_id, field, value, job_id) VALUES (?1, ?2, "
                  "?3, ?4) ON CONFLICT (device_id, field) DO UPDATE SET value = excluded.value, "
                  "job_id = excluded.job_id");
      for (const fleet::FieldChange& change : job.diff) {
        // A changed key appears in the diff as well, and its value must not get into the table.
        if (change.secret) continue;
        p.Reset();
        p.Bind(1, device).Bind(2, change.field).Bind(3, change.after).Bind(4, job_id);
        p.Run();
      }
    }
  }
  // Reached for every target, also when the job failed, never linked or belongs to no site.
  Statement s(*db_,
              "INSERT INTO job_results (job_id, address, mac, ok, result, at_ms) VALUES (?1, ?2, "
              "?3, ?4, ?5, ?6)");
  s.Bind(1, job_id).Bind(2, Ipv4Text(job.address));
  // Without a link the MAC is unknown and stays NULL; the result is then found by its job and
  // address alone.
  s.Bind(3, linked ? std::optional<std::string>(job.link->MacText()) : std::nullopt);
  s.Bind(4, int64_t{job.failed ? 0 : 1}).Bind(5, result.dump()).Bind(6, now);
  s.Run();
  t.Commit();
}

// --- the site's devices ------------------------------------------------------------------------

std::vector<SiteDevice> SiteStore::Devices(int64_t site_id) {
  std::vector<SiteDevice> out;
  // `address IS NULL` is 0 or 1, so devices with an address come first and those without one last,
  // each group ordered by MAC.
  Statement s(*db_, std::string("SELECT ") + kDeviceColumns +
                        " FROM devices WHERE site_id = ?1 ORDER BY address IS NULL, mac");
  s.Bind(1, site_id);
  while (s.Step()) out.push_back(ReadDevice(s, 0));
  return out;
}

void SiteStore::SetExpected(int64_t site_id, const std::vector<std::string>& macs) {
  const int64_t now = clock_();
  Transaction t(*db_);
  // All marks go first, so the list given replaces the old set and an empty list clears it.
  Statement none(*db_, "UPDATE devices SET expected = 0 WHERE site_id = ?1");
  none.Bind(1, site_id);
  none.Run();
  for (const std::string& text : macs) {
    const auto mac = NormalMac(text);
    // Thrown before the commit, so one bad text means that neither the clearing nor the marks
    // already set are kept.
    if (!mac) throw StoreError("not a MAC address: " + text);
    const int64_t device = DeviceId(site_id, *mac, now);
    Statement s(*db_, "UPDATE devices SET expected = 1 WHERE id = ?1");
    s.Bind(1, device);
    s.Run();
  }
  t.Commit();
}

std::optional<LastScan> SiteStore::LastScanOf(int64_t site_id) {
  LastScan last;
  {
    // The targets must equal the site's present ranges as text. A scan of part of the site does
    // not count, nor does one made before the ranges were changed, since devices it lacks may
    // simply not have been looked for.
    Statement s(*db_,
                "SELECT id, ended_ms FROM jobs WHERE site_id = ?1 AND kind = 'scan' AND ended_ms "
                "IS NOT NULL AND state = 'done' AND targets = (SELECT ranges FROM sites WHERE id "
                "= ?1) ORDER BY ended_ms DESC, id DESC LIMIT 1");
    s.Bind(1, site_id);
    if (!s.Step()) return std::nullopt;
    last.job_id = s.Int(0);
    last.at_ms = s.Int(1);
  }
  // A scan that found nothing gives an empty list here, unlike the missing result above, which
  // means there was no such scan.
  Statement s(*db_, "SELECT mac FROM job_results WHERE job_id = ?1 AND ok = 1 AND mac IS NOT NULL");
  s.Bind(1, last.job_id);
  while (s.Step()) last.macs.push_back(s.Text(0));
  return last;
}

ExpectedStatus SiteStore::CheckExpected(int64_t site_id,
                                        const std::vector<std::string>& seen_macs) {
  std::set<std::string> seen;
  for (const auto& m : seen_macs) {
    // A text that is not a MAC is passed over here, where SetExpected would throw. The set also
    // absorbs repeats.
    if (const auto mac = NormalMac(m)) seen.insert(*mac);
  }
  ExpectedStatus status;
  for (SiteDevice& d : Devices(site_id)) {
    // A device that was seen but is not expected lands in neither list.
    if (!d.expected) continue;
    (seen.count(d.mac) ? status.found : status.missing).push_back(std::move(d));
  }
  return status;
}

void SiteStore::NameDevice(int64_t site_id, const std::string& mac_text, const std::string& name,
                           const std::vector<std::string>& tags) {
  const auto mac = NormalMac(mac_text);
  if (!mac) throw StoreError("not a MAC address: " + mac_text);
  Transaction t(*db_);
  const int64_t device = DeviceId(site_id, *mac, clock_());
  Statement s(*db_, "UPDATE devices SET name = ?1, tags = ?2 WHERE id = ?3");
  // Both columns are replaced, so an empty name or list erases the old one. No tags are stored as
  // "[]", the same text as the column's default, which MarkReplaced tests for.
  s.Bind(1, name).Bind(2, nlohmann::json(tags).dump()).Bind(3, device);
  s.Run();
  t.Commit();
}

namespace {

// The condition on `devices` that picks a device given by its MAC or by an address it was last
// seen at, and the value to bind as ?1.
std::pair<std::string, std::string> DeviceWhere(const std::string& device) {
  // The condition is one of two fixed texts, and what the user typed travels only as the bound
  // value. Both forms are rewritten the way the store keeps them, because the comparison is by
  // text.
  if (const auto mac = NormalMac(device)) return {"devices.mac = ?1", *mac};
  if (const auto address = ParseIpv4(device)) return {"devices.address = ?1", Ipv4Text(*address)};
  throw StoreError("not an address or a MAC: " + device);
}

}  // namespace

std::vector<HistoryEntry> SiteStore::History(const std::string& device) {
  std::vector<HistoryEntry> out;
  const auto [where, key] = DeviceWhere(device);
  // Events without a making job have a NULL job_id, and a plain join on jobs would drop them.
  // Events of one recording share a time, so the id keeps them in the order they were added. An
  // address can match several devices, whose events are then mixed by time.
  Statement s(*db_,
              "SELECT events.at_ms, sites.name, devices.mac, events.job_id, jobs.kind, "
              "events.seen_job_id, events.kind, events.field, events.old, events.new FROM events "
              "JOIN devices ON devices.id = events.device_id JOIN sites ON sites.id = "
              "devices.site_id LEFT JOIN jobs ON jobs.id = events.job_id WHERE " +
                  where + " ORDER BY events.at_ms, events.id");
  s.Bind(1, key);
  while (s.Step()) {
    HistoryEntry e;
    e.at_ms = s.Int(0);
    e.site = s.Text(1);
    e.mac = s.Text(2);
    e.job_id = s.OptionalInt(3);
    e.job_kind = s.OptionalText(4).value_or("");
    e.seen_job_id = s.OptionalInt(5);
    e.kind = s.Text(6);
    e.field = s.Text(7);
    e.before = s.OptionalText(8);
    e.after = s.OptionalText(9);
    out.push_back(std::move(e));
  }
  return out;
}

// --- restore -----------------------------------------------------------------------------------

RestorePoint SiteStore::SettingsAt(const std::string& device, const std::optional<int64_t>& at_ms) {
  const auto [where, key] = DeviceWhere(device);
  // The same MAC in several sites: the site that saw it last. An address several devices were
  // last seen at says nothing about which one is meant.
  Statement s(*db_,
              "SELECT devices.id, sites.id, sites.name, devices.mac, devices.name, devices.tags, "
              "devices.address, devices.first_seen_ms, (SELECT mac FROM devices AS r WHERE r.id = "
              "devices.replaced_by) FROM devices JOIN sites ON sites.id = devices.site_id WHERE " +
                  where +
                  " AND devices.first_seen_ms IS NOT NULL ORDER BY devices.last_seen_ms DESC, "
                  "devices.id DESC");
  s.Bind(1, key);
  std::optional<int64_t> device_id;
  std::optional<int64_t> first_seen;
  RestorePoint point;
  std::set<std::string> macs;
  // Every row is read though only the first fills the point: the others are there to show whether
  // more than one MAC matched.
  while (s.Step()) {
    macs.insert(s.Text(3));
    if (device_id) continue;
    device_id = s.Int(0);
    point.site_id = s.Int(1);
    point.site = s.Text(2);
    point.mac = s.Text(3);
    point.name = s.Text(4);
    point.tags = TextList(s.Text(5));
    point.address = s.OptionalText(6).value_or("");
    first_seen = s.OptionalInt(7);
    point.replaced_by = s.OptionalText(8).value_or("");
  }
  if (!device_id) throw StoreError("nothing recorded of " + device);
  // The set counts MACs, not rows, so one board recorded in two sites passes, while two boards
  // last seen at the same address do not.
  if (macs.size() > 1) {
    std::string list;
    for (const auto& m : macs) list += (list.empty() ? "" : ", ") + m;
    throw StoreError(key + " was the address of several devices (" + list + "); give the MAC");
  }
  point.at_ms = at_ms;
  // First seen at 5000, a device can be asked for at 5000 but not at 4000.
  if (at_ms && first_seen && *first_seen > *at_ms) {
    throw StoreError("nothing recorded of " + point.mac + " at or before " + UtcText(*at_ms) +
                     " (first seen " + UtcText(*first_seen) + ")");
  }
  // Each field's value after its last change at or before the point. A field's first recording
  // is a change from nothing, so a field known by then has such an event.
  Statement v(*db_,
              "SELECT field, new, at_ms FROM events AS e WHERE device_id = ?1 AND kind = "
              "'setting' AND new IS NOT NULL AND at_ms <= ?2 AND id = (SELECT id FROM events "
              "WHERE device_id = e.device_id AND kind = 'setting' AND field = e.field AND at_ms "
              "<= ?2 ORDER BY at_ms DESC, id DESC LIMIT 1) ORDER BY field");
  // Without a point in time the largest integer lets every event through, which still serves to
  // find the last change.
  v.Bind(1, *device_id).Bind(2, at_ms.value_or(std::numeric_limits<int64_t>::max()));
  // With "Hall" recorded at 1000 and "Shed" at 3000, asking for 2000 gives "Hall". Each field
  // contributes at most one row, and the newest time among those rows becomes changed_ms.
  while (v.Step()) {
    point.settings.emplace_back(v.Text(0), v.Text(1));
    const int64_t when = v.Int(2);
    if (!point.changed_ms || when > *point.changed_ms) point.changed_ms = when;
  }
  if (!at_ms) {
    // As last seen: the settings table is the reference (events hold the same values).
    point.settings.clear();
    // Only the pairs are taken afresh; changed_ms from the events stays.
    Statement now(*db_, "SELECT field, value FROM settings WHERE device_id = ?1 ORDER BY field");
    now.Bind(1, *device_id);
    while (now.Step()) point.settings.emplace_back(now.Text(0), now.Text(1));
  }
  if (point.settings.empty()) {
    throw StoreError("no settings of " + point.mac + " were recorded" +
                     (at_ms ? " at or before " + UtcText(*at_ms) : std::string()));
  }
  return point;
}

void SiteStore::MarkReplaced(int64_t site_id, const std::string& old_text,
                             const std::string& new_text, const std::optional<int64_t>& job_id) {
  const auto old_mac = NormalMac(old_text);
  const auto new_mac = NormalMac(new_text);
  if (!old_mac || !new_mac) throw StoreError("not a MAC address: " + old_text + ", " + new_text);
  // Compared in the stored form, so the same MAC typed with dashes and with colons is caught.
  if (*old_mac == *new_mac) throw StoreError("a device does not replace itself");
  const int64_t now = clock_();
  Transaction t(*db_);
  // Either device may be new to the site and is then added, so the references below have rows to
  // point at.
  const int64_t old_id = DeviceId(site_id, *old_mac, now);
  const int64_t new_id = DeviceId(site_id, *new_mac, now);
  {
    // The replacement takes the name, the tags and the place in the expected set; a name or
    // tags the old device never had leave the replacement's own.
    Statement s(*db_,
                "UPDATE devices SET name = COALESCE((SELECT NULLIF(name, '') FROM devices WHERE "
                "id = ?1), name), tags = COALESCE((SELECT NULLIF(tags, '[]') FROM devices WHERE "
                "id = ?1), tags), expected = MAX(expected, (SELECT expected FROM devices WHERE "
                "id = ?1)) WHERE id = ?2");
    // The flags are 0 or 1, so MAX marks the replacement as expected if either device was. An
    // empty name or "[]" counts as nothing to hand over.
    s.Bind(1, old_id).Bind(2, new_id);
    s.Run();
  }
  {
    // Has to follow the copy above, which still reads the old row's flag. Once cleared, the old
    // board no longer shows up as missing in CheckExpected.
    Statement s(*db_,
                "UPDATE devices SET expected = 0, replaced_by = ?1, replaced_ms = ?2, "
                "replaced_job_id = ?3 WHERE id = ?4");
    s.Bind(1, new_id).Bind(2, now).Bind(3, job_id).Bind(4, old_id);
    s.Run();
  }
  // ?3 is used twice: the job that restored the settings is named both as the maker and as the one
  // that saw it.
  Statement event(*db_,
                  "INSERT INTO events (device_id, at_ms, job_id, seen_job_id, kind, field, old, "
                  "new) VALUES (?1, ?2, ?3, ?3, ?4, '', ?5, ?6)");
  event.Bind(1, old_id).Bind(2, now).Bind(3, job_id).Bind(4, "replaced");
  // The old device's event has the new MAC as its after value; the new device's event has the old
  // MAC as its before value. Each history thus leads to the other.
  event.BindNull(5).Bind(6, *new_mac);
  event.Run();
  event.Reset();
  // Every parameter is bound again, the NULL included, because a reset in SQLite does not by
  // itself clear earlier values.
  event.Bind(1, new_id).Bind(2, now).Bind(3, job_id).Bind(4, "replaces");
  event.Bind(5, *old_mac).BindNull(6);
  event.Run();
  t.Commit();
}

}  // namespace kvr::inventory
