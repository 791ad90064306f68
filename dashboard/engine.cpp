/*
 * Runs scans and device jobs in the background for the dashboard, keeps a table of the devices
 * heard from, and publishes changes as numbered events. A start method checks the limits, opens a
 * store record, registers the job through Begin and hands it to a thread; that thread updates the
 * table, emits events and ends in FinishLocked. Readers wait in EventsAfter. mutex_ guards the
 * table, jobs, events and chosen site, store_mutex_ guards store_, and the two are not held
 * together. Shutdown must join the threads before the Engine's members go.
 */
#include "dashboard/engine.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "dashboard/metrics.h"
#include "fleet/output.h"
#include "fleet/target_range.h"
#include "fleet/targets.h"
#include "inventory/store_json.h"
#include "protocol/model_table.h"
#include "protocol/text.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

// Used by ModelsOf alone; scans wait for a busy device by options_.busy_wait_ms instead.
constexpr int kModelProbeBusyWaitMs = 5000;

int64_t SystemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The threads start last, when the stored jobs are loaded, so LoadStoredJobs can fill jobs_
// without a lock. The presence check needs both a positive interval and at least one way to ask
// devices; otherwise presence_clock_ stays null, which Shutdown and the counts test for.
Engine::Engine(DashboardPorts ports, EngineOptions options)
    : ports_(std::move(ports)), options_(options), locks_(ports_.shared_locks) {
  if (ports_.store) {
    store_ = ports_.store();  // throws: the caller says why, before anything runs
    LoadStoredJobs();
  }
  progress_sender_ = std::thread(&Engine::ProgressSender, this);
  if (options_.presence_interval_ms > 0 && (ports_.sweep || ports_.echo)) {
    presence_clock_ = ports_.presence_clock ? ports_.presence_clock() : MakeSystemPresenceClock();
    presence_thread_ = std::thread(&Engine::RunPresence, this);
  }
}

// The sender outlives the jobs so that their last progress still goes out. After Shutdown has
// joined them running_ is 0, and together with closed_ that is the sender's condition to end. The
// flag is set under the lock so that the wake-up cannot fall between its test and its wait.
Engine::~Engine() {
  Shutdown();
  {
    std::lock_guard lock(mutex_);
    progress_pending_ = true;  // wakes the sender, which sees closed_
  }
  progress_cv_.notify_all();
  if (progress_sender_.joinable()) progress_sender_.join();
}

// A pending secret is shown only as a flag with its field name; its new value never enters the
// JSON. The busy mark is read from the lock table at the moment of the call, so it can be out of
// date as soon as the answer is sent.
json Engine::Devices() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& [address, known] : devices_) {
    json j = fleet::DeviceJson(address, known.device.info, true);
    j["ok"] = true;
    j["online"] = known.online;
    j["last_seen"] = UtcText(known.last_seen_ms);
    j["busy"] = locks_.IsLocked(address);
    json pending = json::array();
    for (const fleet::FieldChange& f : known.pending) {
      pending.push_back(f.secret ? json{{"field", f.field}, {"secret", true}}
                                 : json{{"field", f.field}, {"to", f.after}});
    }
    j["pending"] = pending;
    out.push_back(std::move(j));
  }
  return out;
}

// Returns a copy, as KnownDevices does, so the caller can use it after the lock is gone while jobs
// go on changing the table.
std::optional<fleet::FoundDevice> Engine::Device(uint32_t address) const {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(address);
  if (it == devices_.end()) return std::nullopt;
  return it->second.device;
}

// The table is keyed by address, so a MAC is found by walking the rows. Offline rows count too,
// and nullopt means that no row holds the MAC.
std::optional<uint32_t> Engine::AddressOfMac(const std::array<uint8_t, 6>& mac) const {
  std::lock_guard lock(mutex_);
  for (const auto& [address, known] : devices_) {
    if (known.device.info.mac == mac) return address;
  }
  return std::nullopt;
}

std::vector<fleet::FoundDevice> Engine::KnownDevices() const {
  std::lock_guard lock(mutex_);
  std::vector<fleet::FoundDevice> out;
  for (const auto& [address, known] : devices_) out.push_back(known.device);
  return out;
}

// Takes in a record just read from a device; the caller holds mutex_. A pending change is dropped
// once the device reports the wanted value: a pending location "Hall 2" goes when info says "Hall
// 2". Secrets cannot be compared this way and stay pending. The raised answers count lets
// ApplyPresence see that the device was heard from during its round.
void Engine::Seen(uint32_t address, const DeviceInfo& info) {
  KnownDevice& known = devices_[address];
  std::erase_if(known.pending, [&](const fleet::FieldChange& f) {
    return !f.secret && fleet::RecordValue(f.field, info) == f.after;
  });
  known.device = fleet::FoundDevice{address, info};
  known.online = true;
  known.last_seen_ms = SystemMs();
  ++known.answers;
}

namespace {

// The size of the two texts plus a flat 32 for the rest of the event. Emit and EventsAfter both
// use it, and Emit must subtract exactly what it once added, so the result must not depend on
// anything that changes later.
size_t EventSize(const Engine::Event& e) {
  return e.name.size() + e.data.size() + 32;
}

}  // namespace

// The caller holds mutex_, which keeps the numbers in the order of the queue and without gaps. The
// oldest events go while the total is over the limit: with a limit of 1000 and sizes 400, 400 and
// 300, the sum of 1100 drops the first and leaves 700. The newest event always stays, even if it
// alone is over the limit.
void Engine::Emit(const std::string& name, json data) {
  events_.push_back({next_event_++, name, data.dump()});
  event_bytes_ += EventSize(events_.back());
  while (events_.size() > 1 && event_bytes_ > options_.kept_event_bytes) {
    event_bytes_ -= EventSize(events_.front());
    events_.pop_front();
  }
  event_cv_.notify_all();
}

// Marks a target's row as changed and wakes the sender on the first change of an interval only.
// Later changes find the flag set and just join the batch. The caller holds mutex_.
void Engine::Changed(JobRecord& job, size_t index) {
  job.changed[index] = true;
  if (!progress_pending_) {
    progress_pending_ = true;
    progress_cv_.notify_all();
  }
}

// Sends the rows as they are now, not each change on its way there: a row that went from 10 to 14
// percent within one interval is sent once, at 14. The caller holds mutex_.
void Engine::SendProgress(JobRecord& job) {
  if (job.changed.empty()) return;
  json rows = json::array();
  for (const auto& [index, unused] : job.changed) {
    json row = job.progress[index];
    row["index"] = index;
    rows.push_back(std::move(row));
  }
  job.changed.clear();
  Emit("progress", {{"job", job.id}, {"rows", std::move(rows)}});
}

// Progress of many targets goes out gathered: one event per job and interval, each target once.
void Engine::ProgressSender() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Two waits in turn: the first sleeps until something has changed, the second lets an interval
    // pass so that more changes gather. The second ends early when the engine is closed and no job
    // runs, so stopping does not cost a whole interval.
    progress_cv_.wait(lock, [&] { return progress_pending_; });
    if (closed_ && running_ == 0) return;
    progress_cv_.wait_for(lock, std::chrono::milliseconds(options_.progress_interval_ms),
                          [&] { return closed_ && running_ == 0; });
    progress_pending_ = false;
    for (auto& [id, job] : jobs_) SendProgress(*job);
    if (closed_ && running_ == 0) return;
  }
}

// The short form used in lists and "job" events, without the results. Optional fields are left out
// when empty, and elapsed_ms appears only once the job is finished. The caller holds mutex_.
json Engine::Summary(const JobRecord& job) const {
  json j;
  j["id"] = job.id;
  j["operation"] = job.operation;
  j["state"] = job.state;
  j["targets"] = job.targets.size();
  j["progress"] = job.progress;
  j["started"] = UtcText(job.started_ms);
  if (!job.site.empty()) j["site"] = job.site;
  if (job.stored) j["stored"] = true;
  if (!job.error.empty()) j["error"] = job.error;
  if (!job.discovery.empty()) j["discovery"] = job.discovery;
  if (job.finished) j["elapsed_ms"] = job.elapsed_ms;
  return j;
}

// Joins ended threads and then trims the list to kept_jobs; the caller holds mutex_. The join has
// to come first, because destroying a record whose thread is still joinable would end the program.
// Running jobs are not removed, so the list can stay longer than the limit.
void Engine::ReapFinished() {
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    JobRecord& job = *it->second;
    // Finish is the thread's last use of the record, so joining here waits for nothing long.
    if (job.finished && job.thread.joinable()) job.thread.join();
  }
  while (jobs_.size() > options_.kept_jobs) {
    const auto oldest = std::find_if(jobs_.begin(), jobs_.end(),
                                     [](const auto& entry) { return entry.second->finished; });
    if (oldest == jobs_.end()) break;
    jobs_.erase(oldest);
  }
}

uint64_t Engine::Begin(const std::string& operation, const std::vector<uint32_t>& targets,
                       const JobStore* stored) {
  auto job = std::make_unique<JobRecord>();
  // The store's number where it has one, so that the job keeps it after a restart.
  const int64_t number = stored && stored->recording ? stored->recording->job_id() : 0;
  // The store's number is used only if no job here has it already. With next_job_ at 5 and a store
  // number of 7 the job becomes 7 and next_job_ 8; a following job without a store number then
  // gets 8.
  const bool free = number > 0 && jobs_.count(static_cast<uint64_t>(number)) == 0;
  job->id = free ? static_cast<uint64_t>(number) : next_job_;
  next_job_ = std::max(next_job_, job->id + 1);
  job->started_ms = SystemMs();
  if (stored && stored->recording) job->site = stored->site;
  job->operation = operation;
  job->targets = targets;
  for (uint32_t address : targets) {
    job->progress.push_back(
        {{"address", Ipv4Text(address)}, {"step", "waiting"}, {"sent", 0}, {"total", 0}});
  }
  const uint64_t id = job->id;
  // Counted from registration on, so a scan still queued for its turn takes one of the max_running
  // places. FinishLocked gives the place back.
  ++running_;
  Emit("job", Summary(*job));
  jobs_[id] = std::move(job);
  return id;
}

void Engine::Finish(uint64_t id, const std::string& error) {
  std::lock_guard lock(mutex_);
  FinishLocked(id, error);
}

// The caller holds mutex_, and the job must still be in jobs_, since at() throws otherwise. One
// result with ok set to false makes the whole job "failed", even without an error text; a result
// without an ok field does not count as a failure.
void Engine::FinishLocked(uint64_t id, const std::string& error) {
  JobRecord& job = *jobs_.at(id);
  job.error = error;
  bool any_failed = !error.empty();
  for (const json& r : job.results) {
    if (r.contains("ok") && !r["ok"].get<bool>()) any_failed = true;
  }
  job.state = any_failed ? "failed" : "done";
  // The last rows go out before the closing "job" event, so that a reader who stops at that event
  // has seen the final progress. finished is set before Summary is called, which adds the elapsed
  // time only then.
  SendProgress(job);
  job.finished = true;
  // Measured on the steady clock, so a change of the system's time during the job does not falsify
  // the duration.
  job.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - job.started)
                       .count();
  --running_;
  Emit("job", Summary(job));
  Emit("devices", json::object());
}

// Counts the models among the targets without disturbing devices at work. A locked device is
// counted from the table, or left out if the table does not know it; all others are asked afresh.
// With three targets, one of them locked and known, one count comes from the table and two
// addresses are probed.
fleet::ModelCounts Engine::ModelsOf(const std::vector<uint32_t>& targets) {
  fleet::ModelCounts models;
  std::vector<uint32_t> probe;
  {
    std::lock_guard lock(mutex_);
    for (uint32_t address : targets) {
      const auto it = devices_.find(address);
      if (locks_.IsLocked(address)) {
        if (it != devices_.end()) ++models[it->second.device.info.device_type_code];
      } else {
        probe.push_back(address);
      }
    }
  }
  if (probe.empty()) return models;
  // mutex_ is free from here until the answers are in, so a slow or silent device does not block
  // the page's other requests.
  const auto exchanger = ports_.exchanger();
  // A device that a job takes meanwhile is waited for a moment, never asked mid-transfer.
  fleet::LockedExchanger locked(*exchanger, locks_, kModelProbeBusyWaitMs);
  fleet::Discovery discovery(locked, nullptr, nullptr);
  fleet::ScanOptions scan = options_.scan;
  scan.timeout_ms = std::max(scan.timeout_ms, 1000);
  std::vector<fleet::FoundDevice> found;
  for (const auto& [code, count] : fleet::ProbeModels(discovery, probe, scan, &found)) {
    models[code] += count;
  }
  std::lock_guard lock(mutex_);
  for (const auto& d : found) Seen(d.address, d.info);
  if (!found.empty()) Emit("devices", json::object());
  return models;
}

std::optional<uint64_t> Engine::StartScan(const std::vector<std::string>& ranges,
                                          Refusal* refusal) {
  // "subnet" is the adapter's subnet, beside the other ranges; the plan is kvrctl's.
  std::vector<std::string> texts;
  std::optional<RawAdapter> adapter;
  for (const std::string& text : ranges) {
    if (text != "subnet") {
      texts.push_back(text);
      continue;
    }
    // "subnet" given twice asks for the adapter only once; the plan has room for a single adapter.
    if (adapter) continue;
    std::string error = "no adapter is known";
    const auto subnet = ports_.subnet ? ports_.subnet(&error) : std::nullopt;
    if (!subnet) {
      if (refusal) *refusal = {409, "the adapter's subnet: " + error};
      return std::nullopt;
    }
    adapter.emplace();
    adapter->address = Ipv4Text(subnet->first);
    adapter->name = "at " + adapter->address;
    adapter->prefix_length = subnet->second;
  }
  fleet::ScanPlanResult planned = fleet::PlanScan(texts, adapter, false, adapter.has_value());
  if (!planned.plan) {
    // A range the user wrote wrongly is refused with 400, while a problem with the adapter's
    // subnet is refused with 409, because the request itself was well formed.
    if (refusal) {
      *refusal = planned.usage_error ? Refusal{400, planned.error}
                                     : Refusal{409, "the adapter's subnet: " + planned.error};
    }
    return std::nullopt;
  }
  fleet::ScanOptions scan = options_.scan;
  scan.source = planned.plan->source;
  // The neighbour sweep is used only if the plan allows it and a sweep port exists, so RunScan can
  // call ports_.sweep() without testing it again.
  scan.link_layer = planned.plan->link_layer && ports_.sweep;
  std::vector<uint32_t> hosts = std::move(planned.plan->hosts);

  {
    std::lock_guard lock(mutex_);
    // This early test refuses without leaving a record in the store. It is repeated below because
    // mutex_ is released while the store is opened, and another request may take the last place or
    // the engine may close in that time.
    if (closed_ || running_ >= options_.max_running) {
      if (refusal) {
        *refusal = {503, closed_ ? "the server is stopping" : "too many jobs are running"};
      }
      return std::nullopt;
    }
  }
  auto stored =
      OpenJobStore("scan", ranges, {{"timeout_ms", scan.timeout_ms}, {"retries", scan.retries}});
  std::lock_guard lock(mutex_);
  if (closed_ || running_ >= options_.max_running) {
    if (refusal) *refusal = {503, closed_ ? "the server is stopping" : "too many jobs are running"};
    // The store record already exists at this point, so it is closed as "refused"; left open, it
    // would still stand as running.
    if (stored && stored->recording) stored->recording->Finish("refused");
    return std::nullopt;
  }
  ReapFinished();
  const uint64_t id = Begin("scan", {}, stored.get());
  // mutex_ is held from Begin until the thread handle is stored. The new thread needs the same
  // mutex for its first step, so it cannot finish, nor ReapFinished or Shutdown look at the
  // record, before the handle is in place.
  jobs_[id]->thread = std::thread(&Engine::RunScan, this, id, std::move(hosts), scan, stored);
  return id;
}

void Engine::RunScan(uint64_t id, std::vector<uint32_t> hosts, fleet::ScanOptions scan,
                     std::shared_ptr<JobStore> stored) {
  inventory::JobRecording* recording = stored ? stored->recording.get() : nullptr;
  // A scan holds its probes' sockets and records for its whole range: a few at once, the rest
  // wait their turn.
  {
    std::unique_lock lock(mutex_);
    if (scans_running_ >= options_.max_scans) {
      JobRecord& job = *jobs_.at(id);
      job.progress = json::array({{{"stage", "queued"}, {"done", 0}, {"total", hosts.size()}}});
      Emit("job", Summary(job));
    }
    // Woken by a scan that ends or by Shutdown. With max_scans at 2 and two scans at work a third
    // waits here; it tests the condition again after each wake-up, so several waiting scans cannot
    // take the same place.
    scan_cv_.wait(lock, [&] { return closed_ || scans_running_ < options_.max_scans; });
    if (closed_) {
      // Finish takes mutex_ itself, so the lock is released first. This path has not raised
      // scans_running_ and does not create a Turn, whose destructor would lower it.
      lock.unlock();
      if (recording) recording->Finish("failed");
      Finish(id, "the server stopped before the scan began");
      return;
    }
    ++scans_running_;
  }
  // The scan ends and gives up its turn in one step, so that no more scans are ever shown at work
  // than run.
  struct Turn {
    Engine& engine;
    uint64_t id;
    std::string error;
    JobStore* stored;
    ~Turn() {
      {
        std::lock_guard lock(engine.mutex_);
        if (stored && !stored->failure.empty()) {
          engine.jobs_.at(id)->notes.push_back("the site store could not record: " +
                                               fleet::TerminalSafe(stored->failure));
        }
        --engine.scans_running_;
        // FinishLocked rather than Finish, because the lock is already held. The waiting scans are
        // woken after the lock is released, so they can take it at once.
        engine.FinishLocked(id, error);
      }
      engine.scan_cv_.notify_all();
    }
  };
  {
    // turn stands outside the try block so that the catch below can still write its error before
    // the destructor reports it. The exchanger and the sweep live inside the try and are gone by
    // then, so a waiting scan starts only after this one has let go of them.
    Turn turn{*this, id, {}, stored.get()};
    std::string& error = turn.error;
    try {
      const auto exchanger = ports_.exchanger();
      fleet::LockedExchanger locked(*exchanger, locks_, options_.busy_wait_ms);
      std::unique_ptr<NeighbourSweep> sweep;
      if (scan.link_layer) sweep = ports_.sweep();
      fleet::Discovery discovery(locked, sweep.get());
      fleet::ScanObserver observer;
      std::string stage;
      int last_percent = -1;
      observer.on_stage = [&](const std::string& name, size_t total) {
        stage = name;
        last_percent = -1;
        std::lock_guard lock(mutex_);
        JobRecord& job = *jobs_.at(id);
        job.progress = json::array({{{"stage", name}, {"done", 0}, {"total", total}}});
        Emit("job", Summary(job));
      };
      observer.on_progress = [&](size_t done, size_t total) {
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        // One event per whole percent. Of 1,000 hosts, done = 10 to 19 all give 1 percent and
        // cause a single event, which keeps a large range from flooding the event queue. An empty
        // total counts as 100, which avoids a division by zero.
        if (percent == last_percent) return;
        last_percent = percent;
        std::lock_guard lock(mutex_);
        JobRecord& job = *jobs_.at(id);
        job.progress = json::array({{{"stage", stage}, {"done", done}, {"total", total}}});
        Emit("job", Summary(job));
      };
      const fleet::ScanReport report = discovery.Scan(hosts, scan, observer);
      // Recorded before the job shows its results: a result the page has seen is in the store.
      if (recording) {
        for (const auto& d : report.devices) recording->Found(d);
        recording->Finish(report.complete() ? "done" : "failed");
        // Marks the recording as closed, so that an exception thrown further down does not finish
        // it a second time as "failed".
        recording = nullptr;
      }

      // Held to the end of the try block and released there, before the destructor of turn takes
      // the same mutex. The table and the results change under one lock, so a reader sees both or
      // neither.
      std::lock_guard lock(mutex_);
      JobRecord& job = *jobs_.at(id);
      for (const auto& d : report.devices) {
        Seen(d.address, d.info);
        json j = fleet::DeviceJson(d.address, d.info, true);
        j["ok"] = true;
        job.results.push_back(std::move(j));
      }
      // Known devices of the scanned ranges that did not answer are offline now.
      for (auto& [address, known] : devices_) {
        // binary_search needs hosts in ascending order; a plan in another order would leave silent
        // devices marked online. Devices outside the scanned ranges keep their state.
        const bool scanned = std::binary_search(hosts.begin(), hosts.end(), address);
        const bool found = std::any_of(report.devices.begin(), report.devices.end(),
                                       [a = address](const auto& d) { return d.address == a; });
        if (scanned && !found) known.online = false;
      }
      for (const auto& note : report.notes) job.notes.push_back(fleet::TerminalSafe(note));
      job.discovery = fleet::DiscoveryPath(report, scan.link_layer);
      // Addresses that could not be asked may hide devices: the scan is not a clean one.
      if (!report.complete()) error = fleet::UncheckedText(report);
    } catch (const std::exception& e) {
      error = std::string("the scan stopped: ") + e.what();
      if (recording) recording->Finish("failed");
    }
  }
  if (ports_.release_memory) ports_.release_memory();
}

std::optional<uint64_t> Engine::StartJobs(const std::string& operation,
                                          std::vector<fleet::Job> jobs, int parallel,
                                          Refusal* refusal) {
  return StartJobsThen(operation, std::move(jobs), parallel, {}, refusal);
}

std::optional<uint64_t> Engine::StartJobsThen(const std::string& operation,
                                              std::vector<fleet::Job> jobs, int parallel,
                                              JobsDone then, Refusal* refusal) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || running_ >= options_.max_running) {
      if (refusal) {
        *refusal = {503, closed_ ? "the server is stopping" : "too many jobs are running"};
      }
      return std::nullopt;
    }
  }
  // The addresses are collected before jobs is moved into the thread. The store gets them as text,
  // which LoadStoredJobs parses back after a restart.
  std::vector<uint32_t> targets;
  json target_texts = json::array();
  for (const auto& j : jobs) {
    targets.push_back(j.address);
    target_texts.push_back(Ipv4Text(j.address));
  }
  auto stored = OpenJobStore(operation, target_texts, {{"parallel", parallel}});
  std::lock_guard lock(mutex_);
  if (closed_ || running_ >= options_.max_running) {
    if (refusal) *refusal = {503, closed_ ? "the server is stopping" : "too many jobs are running"};
    if (stored && stored->recording) stored->recording->Finish("refused");
    return std::nullopt;
  }
  ReapFinished();
  const uint64_t id = Begin(operation, targets, stored.get());
  // Stored before the thread is made and under the same lock, so RunJobs is sure to find the
  // callback when its devices are done.
  jobs_[id]->then = std::move(then);
  jobs_[id]->thread =
      std::thread(&Engine::RunJobs, this, id, operation, std::move(jobs), parallel, stored);
  return id;
}

void Engine::RunJobs(uint64_t id, const std::string& operation, std::vector<fleet::Job> jobs,
                     int parallel, std::shared_ptr<JobStore> stored) {
  inventory::JobRecording* recording = stored ? stored->recording.get() : nullptr;
  std::string error;
  try {
    const auto exchanger = ports_.exchanger();
    const auto clock = ports_.clock();
    // The runner takes each device's lock for the whole of its job.
    fleet::JobRunner runner(*exchanger, *clock, {}, &locks_, options_.pauses);
    std::vector<int> last_percent(jobs.size(), -1);
    fleet::RunObserver observer;
    observer.on_step = [&](size_t j, const std::string& what) {
      std::lock_guard lock(mutex_);
      JobRecord& job = *jobs_.at(id);
      // A step reported again without a change causes no progress row.
      if (job.progress[j]["step"] == what) return;
      job.progress[j]["step"] = what;
      Changed(job, j);
    };
    observer.on_upload = [&](size_t j, size_t sent, size_t total) {
      const int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
      if (percent == last_percent[j]) return;
      last_percent[j] = percent;
      std::lock_guard lock(mutex_);
      JobRecord& job = *jobs_.at(id);
      job.progress[j]["sent"] = sent;
      job.progress[j]["total"] = total;
      Changed(job, j);
    };
    observer.on_finished = [&](size_t j) {
      // Recorded before the job shows it: a result the page has seen is in the store.
      if (recording) recording->Result(jobs[j]);
      std::lock_guard lock(mutex_);
      JobRecord& job = *jobs_.at(id);
      const fleet::Job& done = jobs[j];
      job.progress[j]["step"] = done.failed ? "failed" : "done";
      // Results are added in the order in which devices finish, while progress keeps the order of
      // the targets. Index j therefore fits progress but not results.
      job.results.push_back(fleet::ResultJson(done, operation));
      // relink holds the record read again after the reboot, and link the one read without it. If
      // both are set relink wins, being the newer state.
      if (done.relink) {
        Seen(done.address, *done.relink);
        devices_[done.address].pending.clear();  // rebooted: read back, or reported not applied
      } else if (done.link) {
        // The settings a job writes take effect at the next reboot; the record stays as read.
        Seen(done.address, *done.link);
        if (!done.failed && done.pending_reboot) {
          auto& pending = devices_[done.address].pending;
          for (const fleet::FieldChange& f : done.diff) {
            // A later write to the same field replaces the earlier one: with "Hall 1" pending for
            // the location, a job that writes "Hall 2" leaves only "Hall 2". A failed job adds
            // nothing to the pending list.
            std::erase_if(pending, [&](const fleet::FieldChange& p) { return p.field == f.field; });
            pending.push_back(f);
          }
        }
      }
      Changed(job, j);
    };
    runner.Run(jobs, parallel, observer);
  } catch (const std::exception& e) {
    error = std::string("the job stopped: ") + e.what();
  }
  if (error.empty()) {
    JobsDone then;
    {
      std::lock_guard lock(mutex_);
      // Moved out under the lock but called without it, so that the callback may use the engine's
      // own methods. It runs even if single devices failed, but not if the runner itself threw.
      // Its notes are added before Finish and so are there when the job shows as ended.
      then = std::move(jobs_.at(id)->then);
    }
    if (then) {
      std::vector<std::string> notes = then(jobs);
      std::lock_guard lock(mutex_);
      for (auto& n : notes) jobs_.at(id)->notes.push_back(std::move(n));
    }
  }
  if (recording) {
    const bool failed = !error.empty() || std::any_of(jobs.begin(), jobs.end(),
                                                      [](const fleet::Job& j) { return j.failed; });
    recording->Finish(failed ? "failed" : "done");
  }
  // The results are kept as JSON; the jobs, with their images and plans, go now.
  std::vector<fleet::Job>().swap(jobs);
  if (stored && !stored->failure.empty()) {
    std::lock_guard lock(mutex_);
    jobs_.at(id)->notes.push_back("the site store could not record: " +
                                  fleet::TerminalSafe(stored->failure));
  }
  Finish(id, error);
  if (ports_.release_memory) ports_.release_memory();
}

std::optional<json> Engine::JobJson(uint64_t id) const {
  // A job read back from the store has its results there.
  bool stored = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    stored = it->second->stored;
  }
  // The store is read with mutex_ released. The job may be dropped from jobs_ in the meantime, so
  // it is looked up again afterwards and nullopt is returned if it is gone.
  json stored_results = json::array();
  if (stored) {
    std::lock_guard lock(store_mutex_);
    try {
      for (json& r : store_->JobResults(static_cast<int64_t>(id))) {
        stored_results.push_back(std::move(r));
      }
    } catch (const inventory::StoreError&) {
      // shown without them
    }
  }
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  json j = Summary(*it->second);
  j["results"] = stored ? stored_results : it->second->results;
  if (it->second->operation == "firmware") {
    // The campaign's closing tally, over the targets finished so far.
    std::vector<std::string> states;
    for (const json& r : it->second->results) states.push_back(r.value("state", ""));
    const auto tally = fleet::TallyFirmwareStates(states);
    j["tally"] = tally;
    j["summary"] = fleet::TallyText(tally);
  }
  j["notes"] = it->second->notes;
  return j;
}

json Engine::JobsJson() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& [id, job] : jobs_) out.push_back(Summary(*job));
  return out;
}

Engine::Events Engine::EventsAfter(uint64_t after, int timeout_ms, size_t max_bytes) {
  std::unique_lock lock(mutex_);
  // Waits until there is an event newer than the caller's last one, the engine closes or the time
  // is up. A time-out leads to an empty answer without reset, and the caller can ask again with
  // the same number.
  auto ready = [&] { return closed_ || (!events_.empty() && events_.back().sequence > after); };
  event_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  Events out;
  if (closed_ || events_.empty()) return out;
  // The events are numbered without gaps: one older than the oldest kept is lost.
  if (after + 1 < events_.front().sequence) {
    out.reset = true;
    return out;
  }
  // The distance from the oldest kept event gives the place in the queue. With 10 to 14 kept,
  // after = 11 starts at index 2, event 12; after = 9 gets all five; after = 8 has missed event 9
  // and gets a reset instead.
  const size_t first = static_cast<size_t>(after + 1 - events_.front().sequence);
  size_t bytes = 0;
  // The limit is tested before an event is added, so one event is returned even if it is larger
  // than max_bytes, and a reader cannot get stuck on it. The answer can exceed the limit by its
  // last event.
  for (size_t i = first; i < events_.size() && (out.events.empty() || bytes < max_bytes); ++i) {
    bytes += EventSize(events_[i]);
    out.events.push_back(events_[i]);
  }
  return out;
}

uint64_t Engine::LastEvent() const {
  // The number to start EventsAfter from for a reader who has just loaded the full state and wants
  // only what follows.
  std::lock_guard lock(mutex_);
  return next_event_ - 1;
}

// Stops new work and waits for what is running. Queued scans end at once with an error, but a scan
// or job already at work runs to its end, so this can take as long as the longest one. A second
// call finds no joinable threads and returns.
void Engine::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, job] : jobs_) {
      // The handles are moved out under the lock and joined without it, because each thread needs
      // mutex_ to finish; joining with the lock held would block forever.
      if (job->thread.joinable()) threads.push_back(std::move(job->thread));
    }
    if (presence_thread_.joinable()) threads.push_back(std::move(presence_thread_));
  }
  if (presence_clock_) presence_clock_->Stop();
  event_cv_.notify_all();
  scan_cv_.notify_all();
  for (auto& t : threads) t.join();
}

bool Engine::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t Engine::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// --- the presence check ---------------------------------------------------------------------

void Engine::RunPresence() {
  PresenceCheck check({ports_.sweep, ports_.echo}, locks_, options_.presence);
  // The loop reads its targets through PresenceTargets at the start of a round and hands the
  // outcome to ApplyPresence. Both take the locks they need themselves, so no lock is held while
  // devices are being asked.
  PresenceLoop loop(
      check, *presence_clock_, options_.presence_interval_ms, [this] { return PresenceTargets(); },
      [this](const PresenceRound& round) { ApplyPresence(round); });
  try {
    loop.Run();
  } catch (const std::exception&) {
    // A round that cannot be made (no socket, say) ends the check; the table keeps what scans and
    // jobs tell it.
  }
}

namespace {

// The mark of a target that is one of the site's expected devices rather than a table row.
constexpr uint64_t kStoredMark = ~uint64_t{0};

}  // namespace

std::vector<PresenceTarget> Engine::PresenceTargets() const {
  // The site's expected devices, read before mutex_ is taken (never both locks at once).
  std::vector<inventory::SiteDevice> expected;
  const auto site = CurrentSite();
  if (site && store_) {
    std::lock_guard lock(store_mutex_);
    try {
      expected = store_->Devices(site->id);
    } catch (const inventory::StoreError&) {
      expected.clear();  // the table alone
    }
  }
  std::lock_guard lock(mutex_);
  std::vector<PresenceTarget> out;
  if (closed_) return out;
  for (const auto& [address, known] : devices_) {
    // The answers count goes along as the mark. ApplyPresence compares it with the count at the
    // end of the round to see whether a scan or job has heard from the device since.
    out.push_back({address, known.device.info.mac, known.online, known.answers});
  }
  for (const auto& d : expected) {
    const auto address = ParseIpv4(d.address);
    const auto mac = ParseMacText(d.mac);
    // Stored devices are checked at their last known address. One without a readable address or
    // MAC cannot be checked, and one already in the table is covered by its row above.
    if (!d.expected || !address || !mac || InTableLocked(*mac)) continue;
    const auto it = stored_presence_.find(*mac);
    out.push_back({*address, *mac, it != stored_presence_.end() && it->second.online, kStoredMark});
  }
  return out;
}

// The caller holds mutex_. An offline row counts as well: the table speaks for a device as soon as
// it has a row, whatever its state.
bool Engine::InTableLocked(const MacBytes& mac) const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const auto& entry) { return entry.second.device.info.mac == mac; });
}

void Engine::ApplyPresence(const PresenceRound& round) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  // Results belong to targets by their place in the list. A skipped target was not looked at, so
  // its earlier state stands.
  for (size_t i = 0; i < round.targets.size() && i < round.results.size(); ++i) {
    if (round.results[i] == Presence::kSkipped) continue;
    const PresenceTarget& t = round.targets[i];
    if (t.mark == kStoredMark) {
      // One of the site's expected devices; the table's row speaks for it once it has one.
      if (InTableLocked(t.mac)) continue;
      StoredPresence& stored = stored_presence_[t.mac];
      const bool online = round.results[i] == Presence::kOnline;
      // Updated only when the device answered, so after it goes offline the field still tells when
      // it was last there.
      if (online) stored.last_seen_ms = round.checked_ms;
      changed = changed || stored.online != online;
      stored.online = online;
      continue;
    }
    const auto it = devices_.find(t.address);
    // Another device at the address since the round began: this round did not look at it.
    if (it == devices_.end() || it->second.device.info.mac != t.mac) continue;
    KnownDevice& known = it->second;
    const bool online = round.results[i] == Presence::kOnline;
    // A scan or job that heard from the device since the round began knows better.
    if (!online && known.answers != t.mark) continue;
    if (online) known.last_seen_ms = round.checked_ms;
    changed = changed || known.online != online;
    known.online = online;
  }
  // A round over an empty table looked at nothing.
  if (round.full && !round.targets.empty()) presence_checked_ms_ = round.checked_ms;
  // "devices" is sent only when some device went on or offline; a newer last-seen time alone does
  // not cause it. "presence" goes out after every round.
  if (changed) Emit("devices", json::object());
  Emit("presence", PresenceJson(PresenceCountsLocked()));
}

// Stored devices are counted only while the table has no row for them, so that none is counted
// twice. The interval is given as 0 when the constructor started no presence check. The caller
// holds mutex_.
PresenceCounts Engine::PresenceCountsLocked() const {
  PresenceCounts counts;
  for (const auto& [address, known] : devices_) ++(known.online ? counts.online : counts.offline);
  for (const auto& [mac, stored] : stored_presence_) {
    if (!InTableLocked(mac)) ++(stored.online ? counts.online : counts.offline);
  }
  counts.checked_ms = presence_checked_ms_;
  counts.interval_ms = presence_clock_ ? options_.presence_interval_ms : 0;
  return counts;
}

PresenceCounts Engine::PresenceSummary() const {
  std::lock_guard lock(mutex_);
  return PresenceCountsLocked();
}

}  // namespace kvr::dashboard

// --- the site store ----------------------------------------------------------------------------

namespace kvr::dashboard {

namespace {

constexpr const char* kRecordedBy = "dashboard";  // in a job's options: one of ours

}  // namespace

// Gives each job a store object of its own, so that its recording needs no store_mutex_. Null
// means that no store is set up. If opening fails, the result carries the failure text and no
// recording: the job runs all the same and shows the text as a note.
std::shared_ptr<Engine::JobStore> Engine::OpenJobStore(const std::string& kind, const json& targets,
                                                       const json& options) {
  if (!ports_.store) return nullptr;
  auto stored = std::make_shared<JobStore>();
  std::optional<int64_t> site_id;
  {
    // The site is copied when the job starts, so choosing another site during the job does not
    // move its results there.
    std::lock_guard lock(mutex_);
    if (site_) {
      site_id = site_->id;
      stored->site = site_->name;
    }
  }
  try {
    stored->store = ports_.store();
  } catch (const inventory::StoreError& e) {
    stored->failure = e.what();
    return stored;
  }
  json recorded = options;
  recorded["by"] = kRecordedBy;
  // A plain pointer, because the recording belongs to this JobStore: a shared_ptr held in the
  // callback could keep the object alive through its own member. Only the first failure is kept.
  JobStore* raw = stored.get();
  stored->recording = std::make_unique<inventory::JobRecording>(
      stored->store.get(), site_id, kind, targets, recorded, [raw](const inventory::StoreError& e) {
        if (raw->failure.empty()) raw->failure = e.what();
      });
  // An inactive recording is dropped here, so callers need to test only the pointer.
  if (!stored->recording->active()) stored->recording.reset();
  return stored;
}

void Engine::LoadStoredJobs() {
  // Read more than are kept: kvrctl's jobs are in the same list and are not the page's.
  const auto summaries = store_->Jobs(options_.kept_jobs * 4);
  size_t kept = 0;
  for (const inventory::JobSummary& s : summaries) {
    if (kept >= options_.kept_jobs) break;
    if (!s.options.is_object() || s.options.value("by", "") != kRecordedBy) continue;
    ++kept;
    auto job = std::make_unique<JobRecord>();
    job->id = static_cast<uint64_t>(s.id);
    job->operation = s.kind;
    // Nothing of this run is doing it any more.
    job->state = s.state == "running" ? "interrupted" : s.state;
    job->site = s.site.value_or("");
    job->stored = true;
    job->finished = true;
    job->started_ms = s.started_ms;
    // -1 stands for a job without a recorded end, whose duration is not known.
    job->elapsed_ms = s.ended_ms ? *s.ended_ms - s.started_ms : -1;
    // A scan's targets are ranges as the user wrote them, not single addresses, so they are left
    // out here.
    if (s.kind != "scan" && s.targets.is_array()) {
      for (const json& t : s.targets) {
        const auto address = t.is_string() ? ParseIpv4(t.get<std::string>()) : std::nullopt;
        if (address) job->targets.push_back(*address);
      }
    }
    // Keeps new numbers above the loaded ones: after job 41 is loaded, the next job without a
    // store number is 42 or higher.
    next_job_ = std::max(next_job_, job->id + 1);
    jobs_[job->id] = std::move(job);
  }
}

json Engine::SitesJson() {
  json sites = json::array();
  if (store_) {
    std::lock_guard lock(store_mutex_);
    try {
      for (const inventory::Site& site : store_->Sites())
        sites.push_back(inventory::SiteJson(site));
    } catch (const inventory::StoreError&) {
      // listed as none
    }
  }
  const auto current = CurrentSite();
  return {{"sites", sites}, {"current", current ? json(current->name) : json(nullptr)}};
}

std::optional<inventory::Site> Engine::CurrentSite() const {
  std::lock_guard lock(mutex_);
  return site_;
}

// Without a name the choice is cleared, which needs no store. A refusal leaves the current site as
// it was, because site_ is set only after the lookup has succeeded.
bool Engine::ChooseSite(const std::optional<std::string>& name, Refusal* refusal) {
  std::optional<inventory::Site> site;
  if (name) {
    if (!store_) {
      if (refusal) *refusal = {409, "the site store is not open"};
      return false;
    }
    std::lock_guard lock(store_mutex_);
    try {
      site = store_->FindSite(*name);
    } catch (const inventory::StoreError& e) {
      if (refusal) *refusal = {503, std::string("the site store: ") + e.what()};
      return false;
    }
    if (!site) {
      if (refusal) *refusal = {404, "no site named \"" + fleet::TerminalSafe(*name) + "\""};
      return false;
    }
  }
  std::lock_guard lock(mutex_);
  site_ = site;
  // Cleared in the same locked step as the change of site, so that presence found for the old
  // site's devices does not count for the new one.
  stored_presence_.clear();  // another site's devices
  Emit("site", {{"current", site ? json(site->name) : json(nullptr)}});
  Emit("devices", json::object());
  return true;
}

namespace {

// An expected device the table does not hold, as the store last saw it.
json StoredRow(const inventory::SiteDevice& d, bool missing) {
  // Has the fields of a live row, so the page can treat both alike; what only a live reading can
  // tell is null or empty. live = false marks the difference, and DeviceRows adds the name and
  // tags.
  json j;
  j["address"] = d.address;
  j["mac"] = d.mac;
  j["model"] =
      d.model_code ? std::string(LookupModel(static_cast<uint8_t>(*d.model_code)).list_name) : "";
  j["model_code"] = d.model_code ? json(*d.model_code) : json(nullptr);
  j["firmware"] = d.firmware;
  j["location"] = d.location;
  j["rssi_dbm"] = nullptr;
  j["online"] = false;
  j["last_seen"] = d.last_seen_ms ? json(UtcText(*d.last_seen_ms)) : json(nullptr);
  j["busy"] = false;
  j["pending"] = json::array();
  j["missing"] = missing;
  j["live"] = false;
  return j;
}

}  // namespace

// Joins three sources: the table's rows, the site's stored devices and the presence found for
// them. Each is copied under its own lock, one after the other, so they may differ by a moment. If
// the store cannot be read, the table's rows are returned alone, without names or tags.
json Engine::DeviceRows() {
  json rows = Devices();
  const auto site = CurrentSite();
  std::vector<inventory::SiteDevice> known;
  std::optional<inventory::LastScan> last;
  if (site && store_) {
    std::lock_guard lock(store_mutex_);
    try {
      known = store_->Devices(site->id);
      last = store_->LastScanOf(site->id);
    } catch (const inventory::StoreError&) {
      known.clear();  // the table alone
    }
  }
  std::map<MacBytes, StoredPresence> stored;
  {
    std::lock_guard lock(mutex_);
    stored = stored_presence_;
  }
  std::map<std::string, const inventory::SiteDevice*> by_mac;
  // The map points into known, which must not change from here on.
  for (const auto& d : known) by_mac[d.mac] = &d;
  std::set<std::string> in_table;
  for (json& row : rows) {
    const std::string mac = row.value("mac", "");
    in_table.insert(mac);
    const auto it = by_mac.find(mac);
    const inventory::SiteDevice* d = it == by_mac.end() ? nullptr : it->second;
    row["name"] = d ? d->name : "";
    row["tags"] = d ? json(d->tags) : json::array();
    row["expected"] = d && d->expected;
    // For a row of the table, missing means expected but not online now. For a stored device it is
    // first judged by the last scan.
    row["missing"] = d && d->expected && !row.value("online", false);
    row["live"] = true;
  }
  const std::set<std::string> last_found =
      last ? std::set<std::string>(last->macs.begin(), last->macs.end()) : std::set<std::string>{};
  for (const auto& d : known) {
    // Devices that the site knows but does not expect appear only while the table has a row for
    // them.
    if (!d.expected || in_table.count(d.mac)) continue;
    // Without an earlier scan nothing can be called missing, so the flag stays false. Otherwise a
    // device that the last scan did not find is missing, unless the presence check below has it
    // online.
    json row = StoredRow(d, last && !last_found.count(d.mac));
    // The presence check found it (at its last address): there, though its record is not read.
    if (const auto mac = ParseMacText(d.mac); mac && stored.count(*mac)) {
      const StoredPresence& seen = stored.at(*mac);
      if (seen.online) {
        row["online"] = true;
        row["missing"] = false;
      }
      if (seen.last_seen_ms) row["last_seen"] = UtcText(*seen.last_seen_ms);
    }
    row["name"] = d.name;
    row["tags"] = d.tags;
    row["expected"] = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<json> Engine::LabelDevice(const std::string& mac, const std::string& name,
                                        const std::vector<std::string>& tags, Refusal* refusal) {
  // A chosen site implies an open store, because ChooseSite sets one only after finding it there;
  // store_ is therefore used below without a test.
  const auto site = CurrentSite();
  if (!site) {
    if (refusal) *refusal = {409, "choose a site first: names and tags belong to a site"};
    return std::nullopt;
  }
  {
    std::lock_guard lock(store_mutex_);
    try {
      store_->NameDevice(site->id, mac, name, tags);
    } catch (const inventory::StoreError& e) {
      if (refusal) *refusal = {400, fleet::TerminalSafe(e.what())};
      return std::nullopt;
    }
  }
  // Taken only after store_mutex_ has been released with its block. The event carries no data; it
  // tells the page to fetch the rows again, now with the new name.
  std::lock_guard lock(mutex_);
  Emit("devices", json::object());
  return json{{"name", name}, {"tags", tags}};
}

// The history is looked up by MAC alone, so unlike LabelDevice it needs no chosen site. A MAC the
// store rejects is refused with 400 and the store's own text.
std::optional<json> Engine::DeviceHistory(const std::string& mac, Refusal* refusal) {
  if (!store_) {
    if (refusal) *refusal = {409, "the site store is not open"};
    return std::nullopt;
  }
  json out = json::array();
  std::lock_guard lock(store_mutex_);
  try {
    for (const auto& e : store_->History(mac)) out.push_back(inventory::HistoryJson(e));
  } catch (const inventory::StoreError& e) {
    if (refusal) *refusal = {400, fleet::TerminalSafe(e.what())};
    return std::nullopt;
  }
  return out;
}

}  // namespace kvr::dashboard
