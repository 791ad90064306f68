#pragma once
// Device operations for many devices at once: each device gets a job, a list of steps (requests
// and pauses) in the setup page's order, and one runner multiplexes the jobs' requests. Each job
// advances on its own: its next request goes out when its pause is over, whatever the other jobs'
// requests wait for. A job's pauses are lower bounds, never shorter.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet/change_diff.h"
#include "fleet/change_set.h"
#include "protocol/link_reply.h"
#include "protocol/operations.h"
#include "runtime/async_exchange.h"

namespace kvr::fleet {

// The pauses between the steps are those of protocol/operations.h, the runner's table of them.

// After a reply's first bytes, how long its remaining bytes are waited for (every reply has a
// known length and ends the wait as soon as it is whole).
inline constexpr int kReplySettleMs = 1000;
// After a device acknowledged the last byte of an image or a file, how long a reset still counts
// as a cut transfer (a device that gives up on a transfer resets the connection); for a file, a
// close as well (a device that read the file's connection as a request closes it).
inline constexpr int kDeliveryGraceMs = 300;
inline constexpr int kLinkRetries = 2;     // a link that times out is asked again...
inline constexpr int kLinkRetryMs = 200;   // ...this long after
inline constexpr int kRefusalRetries = 3;  // re-sends of a refused locate, reboot or verify

struct Job;
class DeviceLocks;

struct Verdict {
  enum class Kind { kNext, kRetry, kFail };
  Kind kind = Kind::kNext;
  int retry_after_ms = 0;
  std::string error;
  static Verdict Next() { return {}; }
  static Verdict Retry(int after_ms) { return {Kind::kRetry, after_ms, {}}; }
  static Verdict Fail(std::string why) { return {Kind::kFail, 0, std::move(why)}; }
};

// Decides what a request's result means for the job. It may append steps to the job.
using Judge = std::function<Verdict(Job& job, const ExchangeResult& result, int64_t now_ms)>;

struct Step {
  std::string what;  // shown in progress and in failures: "write /local/locate.cfg"
  bool is_pause = false;
  int pause_ms = 0;
  ExchangeRequest request;
  Judge judge;  // empty: a request that went through moves on, any other result fails the job
  bool is_upload = false;  // its bytes count as upload progress
  // Sent right after the step before it (a file's data after its header): a job that is asked to
  // stop finishes such a step first, so a device never keeps a header without its data.
  bool continues = false;
};

struct Job {
  uint32_t address = 0;
  std::deque<Step> steps;
  std::optional<DeviceInfo> link;    // the first accepted link reply
  std::optional<DeviceInfo> relink;  // the link reply after a firmware update's reboot
  bool failed = false;
  std::string error;                   // one line, when failed
  std::vector<std::string> notes;      // things worth telling that are no failure
  std::vector<std::string> completed;  // the steps that went through, by their `what`, each once
  bool interrupted = false;            // stopped on request (then also failed)
  int64_t not_before = 0;
  size_t upload_total = 0;
  // A settings job: what differed from the device's record (all that is written), and what came
  // of it. A job that found nothing to change writes nothing.
  std::vector<FieldChange> diff;
  bool dry_run = false;         // linked and compared only
  bool pending_reboot = false;  // written; the device takes the files at its next reboot
  bool verified = false;        // relinked after the reboot and every written field read back
  bool up_to_date = false;      // a firmware job: the device already reports the image's version
  // The pauses the steps planned once the device is linked keep: the runner's, set as it starts
  // the job.
  OperationPauses pauses = kOperationPauses;
  bool done() const { return failed || steps.empty(); }
};

struct RunObserver {
  std::function<void(size_t job, const std::string& what)> on_step;
  std::function<void(size_t job, size_t sent, size_t total)> on_upload;
  std::function<void(size_t job)> on_finished;
  // Asked between requests: true stops every job at its next safe point (a job that sent a
  // header sends its data first) and starts no further job; stopped jobs are `interrupted`.
  std::function<bool()> should_stop;
};

class JobRunner {
 public:
  // With `locks`, a job starts only once it holds its device's lock and keeps it until it ends;
  // a job whose device is busy waits while later jobs start. `pauses`: the device pauses of the
  // jobs' file writes and firmware updates (only tests make them shorter).
  JobRunner(AsyncExchanger& exchanger, PauseClock& clock, ExchangeTimeouts timeouts = {},
            DeviceLocks* locks = nullptr, const OperationPauses& pauses = kOperationPauses)
      : exchanger_(exchanger), clock_(clock), timeouts_(timeouts), locks_(locks), pauses_(pauses) {}
  // Runs the jobs, at most `parallel` at a time, until each has finished or failed.
  void Run(std::vector<Job>& jobs, int parallel, const RunObserver& observer = {});

 private:
  struct JobQueue;  // the jobs running and the jobs waiting to start, by index
  struct InFlight;  // the jobs whose request is under way
  // A stop asked for: jobs not started yet hold no device lock and end here untouched; running
  // jobs end between two steps, never between a header and its data.
  void StopJobs(std::vector<Job>& jobs, JobQueue& queue, const InFlight& flight,
                const RunObserver& observer);
  // Starts waiting jobs, up to `limit` running, in order; a job whose device is locked waits while
  // later ones start. True when a job waits for its device.
  bool StartWaiting(std::vector<Job>& jobs, JobQueue& queue, size_t limit, int64_t now);
  // Ends the running jobs that are done: their locks are released and the observer told.
  void EndFinished(std::vector<Job>& jobs, JobQueue& queue, const RunObserver& observer);
  // Sends job `j`'s front step; its result is judged when it comes, each job's on its own.
  void Send(std::vector<Job>& jobs, size_t j, ExchangeStream& stream, InFlight& flight,
            const RunObserver& observer);

  AsyncExchanger& exchanger_;
  PauseClock& clock_;
  ExchangeTimeouts timeouts_;
  DeviceLocks* locks_;
  OperationPauses pauses_;
};

// How often a job whose device is busy looks again.
inline constexpr int kBusyDevicePollMs = 50;
// The longest the runner waits for results before it asks again whether to stop.
inline constexpr int kLongestResultWaitMs = 250;

// Jobs start with a link that must come from the device asked: a reply that names another
// address fails the job before any setting is read or written, as a scan leaves such a reply out.

// Jobs. Each starts with a link (CMD_LINK, 7 bytes), which also proves the device reachable: a
// device that cannot be linked fails the job before anything else is sent.
Job MakeInfoJob(uint32_t address);
Job MakeLocateJob(uint32_t address);
Job MakeRebootJob(uint32_t address);
Job MakeResetJob(uint32_t address);
// After a reboot the device is asked for at a quick pace while it is likely to be coming back,
// each attempt's connection given a short time, then at a slow pace for the rest of the window.
inline constexpr int kRelinkQuickPollMs = 100;
inline constexpr int kRelinkQuickPhaseMs = 10000;
inline constexpr int kRelinkQuickConnectMs = 500;
inline constexpr int kRelinkSlowPollMs = 1000;
// A device may answer once more before it goes down, with its record from before the reboot. A
// record counts as the new one only after the device was seen away (an attempt that could not
// connect or got no reply) or, for a device never seen away, from this long after the reboot's
// reply; earlier answers count as not back yet and the quick pace goes on.
inline constexpr int kRelinkNotBackBeforeMs = 1000;

struct SetOptions {
  bool dry_run = false;                      // link and compare, send nothing
  int relink_delay_ms = kRelinkQuickPollMs;  // after a reboot, before the first link attempt
  int relink_window_ms = 30000;              // how long the device may take to come back
};
// `changes` is the state the device should be in: the job links, compares with the record and
// writes only what differs (DiffWithRecord). When it reboots the device (a reboot asked for, a
// new Wi-Fi mode) it links again and checks every written field in the new record.
// `expected_mac`: the job fails without sending anything more when the device reports another.
Job MakeSetJob(uint32_t address, const ChangeSet& changes,
               const std::optional<std::array<uint8_t, 6>>& expected_mac = std::nullopt,
               const SetOptions& options = {});

struct FirmwareOptions {
  int relink_delay_ms = kRelinkQuickPollMs;  // after the reboot's reply, before the first link
  int relink_window_ms = 60000;              // how long the device may take to come back
  // The models the image is for (device type codes); a device of another model fails before
  // anything is sent. Empty: the user vouches for every model.
  std::vector<uint8_t> for_models{};
  // The version the image carries; a device that reports it is left alone, unless `force`.
  std::optional<std::pair<uint8_t, uint8_t>> version{};
  bool force = false;
};
// A model as users name it: "kVR-M410" (its list name before the bracket).
std::string ShortModelName(uint8_t code);
// The code of a model named by a user: "kVR-M410", "kVR-M410[4DI/3DO]", "0xB0", "B0" or "176".
std::optional<uint8_t> ModelCodeOf(const std::string& word);
// "MAJOR.MINOR" (or "V02.01"), each 0-255.
std::optional<std::pair<uint8_t, uint8_t>> ParseFirmwareVersion(const std::string& text);
Job MakeFirmwareJob(uint32_t address, std::shared_ptr<const std::vector<uint8_t>> image,
                    const FirmwareOptions& options = {});

// The steps for `changes` on the device described by `info`: a file for each setting given, and
// nothing for a setting left out. A key type or key given is checked together with the other half
// from the device (a WPA type needs a valid key). Nothing when that is still invalid, with the
// reason in `error`.
std::optional<std::vector<Step>> PlanChanges(const ChangeSet& changes, const DeviceInfo& info,
                                             std::string* error,
                                             const OperationPauses& pauses = kOperationPauses);

}  // namespace kvr::fleet
