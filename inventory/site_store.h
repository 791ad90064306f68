#pragma once
// The site store: sites, the devices each site holds (by MAC), what every scan and job saw of
// them, and the jobs with their per-device results, in one SQLite database per user. Every
// recorded result is one transaction, so a program killed midway leaves every result recorded
// before it whole. Several programs may use one store at once (two kvrctl and a serve): a writer
// waits for another's transaction up to kBusyTimeoutMs.
//
// Keys (Wi-Fi keys, the web key) never reach the store: device records are taken field by field,
// without their keys, and job options and results only as kvrctl prints them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/device_ops.h"
#include "fleet/output.h"
#include "inventory/sqlite_db.h"  // StoreError
#include "protocol/link_reply.h"

namespace kvr::inventory {

inline constexpr int kBusyTimeoutMs = 10000;

// Milliseconds since 1970 UTC.
using WallClock = std::function<int64_t()>;
int64_t SystemWallClockMs();
using fleet::UtcText;

struct Site {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> ranges;
  std::optional<std::string> adapter;
  std::string notes;
};

struct SiteDevice {
  std::string mac;
  std::string name;
  std::vector<std::string> tags;
  bool expected = false;
  std::optional<int64_t> first_seen_ms;
  std::optional<int64_t> last_seen_ms;
  std::string address;
  std::optional<int> model_code;
  std::string firmware;
  std::string location;
  // Set once another board took this one's place: the replacement's MAC, and when.
  std::string replaced_by;
  std::optional<int64_t> replaced_ms;
};

// One line of a device's history.
struct HistoryEntry {
  int64_t at_ms = 0;
  std::string site;
  std::string mac;
  std::optional<int64_t> job_id;       // the job that made the change (a settings or firmware job)
  std::string job_kind;                // empty without such a job
  std::optional<int64_t> seen_job_id;  // the scan or job that saw it
  std::string kind;                    // "first seen", "address", "model", "firmware", "setting"
  std::string field;                   // for a setting: its settings-table column
  std::optional<std::string> before;
  std::optional<std::string> after;
};

struct JobSummary {
  int64_t id = 0;
  std::optional<std::string> site;
  std::string kind;
  nlohmann::json targets;
  nlohmann::json options;
  int64_t started_ms = 0;
  std::optional<int64_t> ended_ms;
  std::string state;
  int results = 0;
};

// What a site's expected set looks like now: every expected device, found by the last look or not.
struct ExpectedStatus {
  std::vector<SiteDevice> found;
  std::vector<SiteDevice> missing;
  size_t expected() const { return found.size() + missing.size(); }
};

// The newest complete scan of a site's own ranges and the devices it found.
struct LastScan {
  int64_t job_id = 0;
  int64_t at_ms = 0;  // when it ended
  std::vector<std::string> macs;
};

// What a device's settings were at a point of its history (its name and tags as they are now).
struct RestorePoint {
  int64_t site_id = 0;
  std::string site;
  std::string mac;
  std::string name;
  std::vector<std::string> tags;
  std::string address;                // where it was last seen
  std::optional<int64_t> at_ms;       // the point asked for; none: as last seen
  std::optional<int64_t> changed_ms;  // the last recorded change at or before it
  std::vector<std::pair<std::string, std::string>> settings;  // field, value (settings-table names)
  std::string replaced_by;  // set when another board took its place already
};
// --- moving a site between PCs (inventory/site_transfer.h) ---
struct SiteSnapshot;
// The site a document is imported into: its own name, or `as`; with `merge`, into the site of
// that name when there is one.
struct ImportRequest {
  std::optional<std::string> as;
  bool merge = false;
};
struct ImportReport {
  std::string site;
  bool merged = false;  // into a site the store held
  size_t devices_added = 0;
  size_t devices_updated = 0;
  size_t jobs_added = 0;
  size_t events_added = 0;
};
// An import into a site of the store without `merge`.
struct SiteExists : StoreError {
  using StoreError::StoreError;
};
// The settings the store keeps of each device, by their settings-table names: none is a secret.
const std::vector<std::string>& RecordedSettings();

// One SiteStore is one connection, for one thread at a time (a program with several threads gives
// each its own, or guards one with a mutex); several stores on one file, in one program or many,
// are what the busy timeout is for.
class SiteStore {
 public:
  // Opens the database at `path`, creating it (private to the user) when missing, and brings its
  // tables up to this program's version. Throws StoreError.
  explicit SiteStore(const std::filesystem::path& path, WallClock clock = SystemWallClockMs);
  ~SiteStore();
  SiteStore(const SiteStore&) = delete;
  SiteStore& operator=(const SiteStore&) = delete;

  // --- sites ---
  // Throws StoreError when the name is taken or empty.
  Site AddSite(const std::string& name, const std::vector<std::string>& ranges,
               const std::optional<std::string>& adapter, const std::string& notes);
  std::vector<Site> Sites();
  std::optional<Site> FindSite(const std::string& name);

  // --- jobs ---
  // `options` must hold no key: the callers pass what they would print.
  int64_t StartJob(const std::optional<int64_t>& site_id, const std::string& kind,
                   const nlohmann::json& targets, const nlohmann::json& options);
  void FinishJob(int64_t job_id, const std::string& state);
  std::vector<JobSummary> Jobs(size_t limit);
  std::vector<nlohmann::json> JobResults(int64_t job_id);

  // --- recording: each call is one transaction ---
  // A device a scan found at `address` (the probe's record: identity and location only); without
  // a site only the job's result is kept.
  void RecordFound(const std::optional<int64_t>& site_id, int64_t job_id, uint32_t address,
                   const DeviceInfo& info);
  // One target's result of a job (`operation` as kvrctl names it): the result as kvrctl --json
  // prints it, and what the job's link records showed of the device (every setting but the keys
  // for a job that linked; the record after the reboot where the job read one).
  void RecordResult(const std::optional<int64_t>& site_id, int64_t job_id, const fleet::Job& job,
                    const std::string& operation);

  // --- the site's devices ---
  std::vector<SiteDevice> Devices(int64_t site_id);
  // Marks exactly `macs` expected (MAC texts); devices not yet known are added.
  void SetExpected(int64_t site_id, const std::vector<std::string>& macs);
  std::optional<LastScan> LastScanOf(int64_t site_id);
  // The expected devices, split by whether `seen_macs` (what a look just found) holds them.
  ExpectedStatus CheckExpected(int64_t site_id, const std::vector<std::string>& seen_macs);
  // Name and tags the user gives a device of a site (added when not yet known).
  void NameDevice(int64_t site_id, const std::string& mac, const std::string& name,
                  const std::vector<std::string>& tags);

  // A device's history, oldest first: `device` is a MAC, or an address (the devices last seen
  // there).
  std::vector<HistoryEntry> History(const std::string& device);

  int SchemaVersion();

  // --- restore: a device's settings as they were, and a board that took another's place ---
  // The non-secret settings of `device` (a MAC, or an address: the device last seen there) as
  // they were after every change recorded at or before `at_ms` (none: as last seen), with the
  // device's name and tags. Throws StoreError when nothing of it was recorded by then, or when
  // an address was several devices'.
  RestorePoint SettingsAt(const std::string& device, const std::optional<int64_t>& at_ms);
  // `new_mac` took the place of `old_mac` in the site (after a restore by `job_id`): it takes the
  // old device's name, tags (where it had them) and place in the expected set, and the old one is
  // marked replaced by it. Both histories tell of it. One transaction.
  void MarkReplaced(int64_t site_id, const std::string& old_mac, const std::string& new_mac,
                    const std::optional<int64_t>& job_id);
  // --- moving a site between PCs (site_transfer.cpp) ---
  // Everything kept of the site named, with the jobs and events of its devices when `history`;
  // nothing when there is no such site.
  std::optional<SiteSnapshot> Snapshot(const std::string& name, bool history);
  // Writes a snapshot (a document ParseSiteDocument accepted) in one transaction: a new site, or
  // with `merge` into the site of that name, where devices are matched by MAC. Throws SiteExists
  // for a site of that name without `merge`, StoreError otherwise; either way nothing is written.
  ImportReport ImportSite(const SiteSnapshot& snapshot, const ImportRequest& request);

 private:
  struct Observation;
  int64_t DeviceId(int64_t site_id, const std::string& mac, int64_t now);
  // `made_by`: the job whose writes or reboot the record shows; `seen_by`: the look that read it.
  void Observe(int64_t site_id, const std::optional<int64_t>& made_by, int64_t seen_by,
               const Observation& seen, int64_t now);

  std::unique_ptr<SqliteDb> db_;
  WallClock clock_;
};

}  // namespace kvr::inventory
