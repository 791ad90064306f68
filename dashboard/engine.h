#pragma once
// The dashboard's side of the fleet engine: the table of known devices, and scans and device
// operations run as jobs, each on a thread of its own with its own connections. Every job talks to
// devices through one set of device locks, so that one device has one operation at a time (a scan
// never connects into another job's file transfer). Progress goes out as events.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/presence.h"
#include "dashboard/requests.h"
#include "fleet/device_lock.h"
#include "fleet/device_ops.h"
#include "fleet/discovery.h"
#include "fleet/firmware_campaign.h"
#include "fleet/output.h"
#include "inventory/job_recording.h"
#include "inventory/site_store.h"
#include "runtime/async_exchange.h"
#include "runtime/neighbour_sweep.h"

namespace kvr::dashboard {

// What the engine needs of the system, one instance per job (they are not shared by threads).
struct DashboardPorts {
  std::function<std::unique_ptr<AsyncExchanger>()> exchanger;
  std::function<std::unique_ptr<PauseClock>()> clock;
  // Neighbour resolution for scans of a link layer; without it scans probe every address.
  std::function<std::unique_ptr<NeighbourSweep>()> sweep;
  // The adapter whose subnet the range "subnet" means: its address and prefix length.
  std::function<std::optional<std::pair<uint32_t, int>>(std::string* error)> subnet;
  // The devices' locks shared with the PC's other programs of ours (outlives the engine); without
  // them a device's lock holds within this process only.
  SharedDeviceLocks* shared_locks = nullptr;
  // Called once a job has ended and let go of its data (images, plans, results not kept), to hand
  // what it took back to the system; may be empty.
  std::function<void()> release_memory;
  // The user's site store: each call opens a connection of its own (a job's, the request
  // threads'). Empty: the dashboard keeps nothing between runs. Throws inventory::StoreError.
  std::function<std::unique_ptr<inventory::SiteStore>()> store;
  // The presence check: ICMP echo (with `sweep` for the link; may be empty), and its clock (empty:
  // the system's).
  std::function<std::unique_ptr<IcmpEcho>()> echo;
  std::function<std::unique_ptr<PresenceClock>()> presence_clock;
};

struct EngineOptions {
  fleet::ScanOptions scan;                    // time-outs, retries and concurrency of scans
  int busy_wait_ms = 180000;                  // how long a probe waits for a device busy with a job
  size_t max_running = 16;                    // jobs at once
  size_t max_scans = 4;                       // scans at once; more wait their turn ("queued")
  size_t kept_jobs = 200;                     // finished jobs kept for GET /api/jobs/ID
  size_t kept_event_bytes = 8 << 20;          // events kept for late listeners, by their size
  int progress_interval_ms = 250;             // per-target progress goes out at most this often
  fleet::FirmwareOptions firmware{};          // relink timing after a firmware update
  OperationPauses pauses = kOperationPauses;  // the device pauses of file writes and firmware
  int64_t presence_interval_ms = 60000;       // the presence check's rounds; 0: none
  PresenceOptions presence{};
};

class Engine {
 public:
  Engine(DashboardPorts ports, EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Every known device, ascending by address: the keys of `kvrctl info --json` (no keys, ever)
  // with online, last_seen, busy and pending (the settings written that wait for a reboot).
  nlohmann::json Devices() const;
  std::optional<fleet::FoundDevice> Device(uint32_t address) const;
  std::optional<uint32_t> AddressOfMac(const std::array<uint8_t, 6>& mac) const;
  // Every known device as a scan reports it, ascending by address.
  std::vector<fleet::FoundDevice> KnownDevices() const;

  // The models of `targets`, for a firmware campaign's check: a device busy with a job by its
  // record, the others by a probe (they join the table); a target that does not answer is not
  // counted.
  fleet::ModelCounts ModelsOf(const std::vector<uint32_t>& targets);

  // A scan of the ranges (see ParseRanges); the job's results are the devices found.
  std::optional<uint64_t> StartScan(const std::vector<std::string>& ranges, Refusal* refusal);
  // One job per device; results as kvrctl's JSON records of `operation`.
  std::optional<uint64_t> StartJobs(const std::string& operation, std::vector<fleet::Job> jobs,
                                    int parallel, Refusal* refusal);

  // What follows a job of StartJobsThen once its devices are done, on the job's thread before the
  // job ends (so that whoever sees it ended sees the follow-up done): given the jobs as they ended,
  // it answers notes for the job.
  using JobsDone = std::function<std::vector<std::string>(const std::vector<fleet::Job>&)>;
  std::optional<uint64_t> StartJobsThen(const std::string& operation, std::vector<fleet::Job> jobs,
                                        int parallel, JobsDone then, Refusal* refusal);

  std::optional<nlohmann::json> JobJson(uint64_t id) const;
  nlohmann::json JobsJson() const;  // the jobs kept, newest last, without their results

  // Events after sequence number `after`, as (sequence, SSE event name, JSON data), oldest first,
  // about `max_bytes` of them at most. Waits up to `timeout_ms` when there are none yet; answers
  // nothing at once after Shutdown. `reset`: events after `after` are no longer kept, so the
  // listener must fetch the state afresh; `events` then starts after the latest one.
  //
  // Events: "job" with a job's summary when it starts and ends; "progress" with the targets whose
  // step or upload changed, {"job": ID, "rows": [{"index", "address", "step", "sent", "total"}]},
  // gathered over progress_interval_ms; "devices" when the device table changed; "presence"
  // with PresenceJson after each round of the presence check.
  struct Event {
    uint64_t sequence;
    std::string name;
    std::string data;
  };
  struct Events {
    std::vector<Event> events;
    bool reset = false;
  };
  Events EventsAfter(uint64_t after, int timeout_ms, size_t max_bytes = 256 * 1024);
  uint64_t LastEvent() const;

  // --- the site the dashboard works in, from the site store ---
  // Every job is recorded into the store as kvrctl --site records its commands (inventory's
  // JobRecording), into the site chosen when it starts; the jobs kept there are the job list after
  // a restart (a job that was running then shows as "interrupted").

  // Whether a site store is open.
  bool HasStore() const { return store_ != nullptr; }
  // {"sites": [{"name", "ranges", "adapter", "notes"}], "current": NAME|null}
  nlohmann::json SitesJson();
  // Chooses the site the page works in (nothing: no site). Refused when the store has no such site
  // or there is no store.
  bool ChooseSite(const std::optional<std::string>& name, Refusal* refusal);
  std::optional<inventory::Site> CurrentSite() const;
  // Devices() with each row's place in the site: "name", "tags", "expected", "missing" (expected
  // and not online), "live" (true); then the site's expected devices the table does not hold, as
  // rows of their own from the store ("live" false, "online" false, "last_seen" from the store or
  // null, "missing" when the site's last complete scan did not find them).
  nlohmann::json DeviceRows();
  // The name and tags the user gives a device of the current site ({"name", "tags"}).
  std::optional<nlohmann::json> LabelDevice(const std::string& mac, const std::string& name,
                                            const std::vector<std::string>& tags, Refusal* refusal);
  // What the store has recorded of a device, oldest first (kvrctl history --json).
  std::optional<nlohmann::json> DeviceHistory(const std::string& mac, Refusal* refusal);
  // The online and offline devices of the table, and when the presence check last looked.
  PresenceCounts PresenceSummary() const;

  // Refuses new jobs and waits for the running ones to end.
  void Shutdown();
  size_t Running() const;
  bool Closed() const;
  fleet::DeviceLocks& locks() { return locks_; }
  const EngineOptions& options() const { return options_; }

 private:
  struct KnownDevice {
    fleet::FoundDevice device;
    bool online = false;
    int64_t last_seen_ms = 0;  // system time
    uint64_t answers = 0;      // records taken from the device (scans, jobs)
    // Written by a settings job and taken by the device at its next reboot; an entry goes when a
    // record shows its value, or when a job relinked the device after a reboot.
    std::vector<fleet::FieldChange> pending;
  };
  struct JobRecord {
    uint64_t id = 0;
    std::string operation;
    std::string state = "running";
    std::string error;
    std::vector<uint32_t> targets;
    nlohmann::json results = nlohmann::json::array();
    nlohmann::json progress = nlohmann::json::array();  // per target: step, sent, total, done
    std::vector<std::string> notes;
    std::string discovery;           // a scan's: how it found its candidates (fleet::DiscoveryPath)
    std::map<size_t, bool> changed;  // progress rows not sent yet
    bool finished = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    int64_t elapsed_ms = -1;  // once finished
    std::thread thread;
    JobsDone then;           // StartJobsThen's follow-up
    int64_t started_ms = 0;  // system time
    std::string site;        // the site it records into
    bool stored = false;     // read back from the site store: its results are there
  };
  // A job's own connection to the site store and its recording.
  struct JobStore {
    std::unique_ptr<inventory::SiteStore> store;
    std::unique_ptr<inventory::JobRecording> recording;
    std::string failure;  // the first recording that failed, told in the job's notes
    std::string site;     // the site it records into (empty: none)
  };

  // `stored`: the job's number in the site store, taken as its id where free.
  uint64_t Begin(const std::string& operation, const std::vector<uint32_t>& targets,
                 const JobStore* stored = nullptr);
  void Finish(uint64_t id, const std::string& error);
  void FinishLocked(uint64_t id, const std::string& error);  // with mutex_ held
  void RunScan(uint64_t id, std::vector<uint32_t> hosts, fleet::ScanOptions scan,
               std::shared_ptr<JobStore> stored);
  void RunJobs(uint64_t id, const std::string& operation, std::vector<fleet::Job> jobs,
               int parallel, std::shared_ptr<JobStore> stored);
  // The job's recording, begun in the current site; nothing without a store.
  std::shared_ptr<JobStore> OpenJobStore(const std::string& kind, const nlohmann::json& targets,
                                         const nlohmann::json& options);
  void LoadStoredJobs();                                    // at start, from the store
  void Seen(uint32_t address, const DeviceInfo& info);      // mutex_ held
  void Emit(const std::string& name, nlohmann::json data);  // mutex_ held
  void Changed(JobRecord& job, size_t index);               // mutex_ held
  void SendProgress(JobRecord& job);                        // mutex_ held
  void ProgressSender();
  nlohmann::json Summary(const JobRecord& job) const;  // mutex_ held
  void ReapFinished();                                 // mutex_ held
  // The presence check's rounds, on a thread of their own.
  void RunPresence();
  std::vector<PresenceTarget> PresenceTargets() const;
  void ApplyPresence(const PresenceRound& round);
  PresenceCounts PresenceCountsLocked() const;    // mutex_ held
  bool InTableLocked(const MacBytes& mac) const;  // mutex_ held

  DashboardPorts ports_;
  EngineOptions options_;
  fleet::DeviceLocks locks_;

  mutable std::mutex mutex_;
  std::condition_variable event_cv_;
  std::map<uint32_t, KnownDevice> devices_;
  std::map<uint64_t, std::unique_ptr<JobRecord>> jobs_;
  uint64_t next_job_ = 1;
  size_t running_ = 0;
  bool closed_ = false;
  std::deque<Event> events_;
  size_t event_bytes_ = 0;
  uint64_t next_event_ = 1;
  std::condition_variable scan_cv_;
  size_t scans_running_ = 0;
  std::condition_variable progress_cv_;
  bool progress_pending_ = false;
  std::thread progress_sender_;
  std::vector<std::thread> finished_threads_;

  // The request threads' connection to the site store, under store_mutex_ (taken without
  // mutex_ held); the current site under mutex_.
  std::unique_ptr<inventory::SiteStore> store_;
  mutable std::mutex store_mutex_;
  std::optional<inventory::Site> site_;
  std::unique_ptr<PresenceClock> presence_clock_;
  std::thread presence_thread_;
  std::optional<int64_t> presence_checked_ms_;
  // The presence check's word on the current site's expected devices that the table does not
  // hold (looked at at the address the store last had), by MAC; under mutex_.
  struct StoredPresence {
    bool online = false;
    std::optional<int64_t> last_seen_ms;
  };
  std::map<MacBytes, StoredPresence> stored_presence_;
};

using fleet::UtcText;

}  // namespace kvr::dashboard
