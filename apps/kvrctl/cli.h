#pragma once
// What kvrctl's commands share: options, errors, secrets, confirmation, targets and the running of
// jobs. Each command lives in a file of its own and adds itself to the program with one call.

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/device_lock.h"
#include "fleet/device_ops.h"
#include "fleet/discovery.h"
#include "fleet/row_match.h"
#include "fleet/targets.h"
#include "inventory/job_recording.h"
#include "runtime/platform.h"

namespace kvrctl {

// The site a command works in (--site): the user's site store, open, and the site's record.
struct SiteContext;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A problem with the command as given: reported in one line, exit status 2, nothing sent.
struct UsageError {
  std::string message;
};
// A problem while running (no adapter, nothing found): one line, exit status 1.
struct RunError {
  std::string message;
};

struct Options {
  bool quiet = false;
  bool yes = false;
  bool json = false;
  bool csv = false;
  bool bom = false;  // with csv: the table starts with a UTF-8 byte-order mark
  int timeout_ms = 600;
  int retries = 1;
  int concurrency = 256;
  int parallel = 0;  // 0: the command's default
  std::string interface_name;
  std::vector<std::string> ranges;  // what `all` scans
  bool probe_only = false;
  bool verbose = false;
  std::string site;            // --site: record into this site, take its ranges and adapter
  bool allow_missing = false;  // a scan of a site exits 0 with expected devices missing
  std::shared_ptr<SiteContext> site_context;  // opened from `site` before the command runs
};

// How long a probe waits for a device that another operation holds (the dashboard's wait).
inline constexpr int kBusyDeviceWaitMs = 180000;

struct NetworkPorts {
  // Throws RunError when the devices' shared locks have no place.
  NetworkPorts();
  // The devices' locks, shared with the PC's other programs of ours.
  std::unique_ptr<kvr::SharedDeviceLocks> shared_locks;
  std::unique_ptr<kvr::fleet::DeviceLocks> locks;
  // Connections for whoever holds the device's lock: the job runner, which takes it per job.
  std::unique_ptr<kvr::AsyncExchanger> device;
  // Connections that each wait for their device's lock and hold it meanwhile: scans and probes.
  std::unique_ptr<kvr::AsyncExchanger> exchanger;
  std::unique_ptr<kvr::PauseClock> clock = kvr::MakePauseClock();
  std::unique_ptr<kvr::NeighbourSweep> sweep;
  // The device pauses of file writes and firmware updates (see TestPauses).
  kvr::OperationPauses pauses = kvr::kOperationPauses;
};

// The environment variable by which the test suites run kvrctl's jobs at shorter device pauses:
// the pauses divided by its value, a whole number from 1 to 100. Devices need the full pauses, so
// nothing but a test sets it; a value out of range is a usage error.
inline constexpr const char* kTestPauseDivisorVariable = "KVRCTL_TEST_PAUSE_DIVISOR";
// The pauses divided by `divisor` (from the environment variable's text; null: not set).
kvr::OperationPauses TestPauses(const char* divisor);

// A subcommand: its parser, and what runs when it was given.
struct Command {
  CLI::App* app = nullptr;
  std::function<int(NetworkPorts&)> run;
};

Command AddScanCommand(CLI::App& app, Options& o);
Command AddInfoCommand(CLI::App& app, Options& o);
Command AddSetCommand(CLI::App& app, Options& o);
Command AddLocateCommand(CLI::App& app, Options& o);
Command AddRebootCommand(CLI::App& app, Options& o);
Command AddResetDefaultsCommand(CLI::App& app, Options& o);
Command AddFirmwareCommand(CLI::App& app, Options& o);
// The fleet dashboard; it has options of its own and opens its own network ports.
Command AddServeCommand(CLI::App& app, Options& o);
// The site store: kvrctl site add|list|show|expect, kvrctl history.
Command AddSiteCommand(CLI::App& app, Options& o);
Command AddHistoryCommand(CLI::App& app, Options& o);
// kvrctl restore: a device's recorded settings onto it or onto a replacement board.
Command AddRestoreCommand(CLI::App& app, Options& o);
// kvrctl site export|import, under `site` (site_transfer.cpp): what runs, or nothing when neither
// was given.
std::function<std::optional<int>()> AddSiteTransferCommands(CLI::App& site, Options& o);

// --- options ---------------------------------------------------------------------------------

void AddCommonOptions(CLI::App& cmd, Options& o, bool output);
void AddTargetOptions(CLI::App& cmd, Options& o);
// --site NAME (and, for scans, --allow-missing).
void AddSiteOptions(CLI::App& cmd, Options& o, bool scan);

// --- sites -----------------------------------------------------------------------------------

// Opens the user's site store (RunError when it cannot be opened).
std::unique_ptr<kvr::inventory::SiteStore> OpenSiteStore();
// With --site: opens the store and the site (UsageError for an unknown site), and takes the
// site's ranges for `all` and its adapter where the command line gives none.
void PrepareSite(Options& o);
kvr::inventory::SiteStore& StoreOf(const Options& o);
int64_t SiteIdOf(const Options& o);
// The site's own ranges (empty without --site).
std::vector<std::string> SiteRanges(const Options& o);

// Records a job of a command run with --site into the site (inventory/job_recording.h): the job
// with its targets and options (which must hold no key) as it starts, each target's result as it
// finishes (one transaction each), and how the job ended. Does nothing without --site; a failed
// recording is told once on standard error.
class JobRecording : public kvr::inventory::JobRecording {
 public:
  JobRecording(const Options& o, const std::string& kind, const nlohmann::json& targets,
               const nlohmann::json& options);
};

// After a scan of a site: "38 of 40 expected devices found; missing: Pump room
// (02:5E:91:00:00:02), ..." on standard error; true when an expected device is missing. A scan of
// other ranges than the site's (`scanned`: its addresses) counts only the expected devices last
// seen in them.
bool ReportExpected(const Options& o, const std::vector<kvr::fleet::FoundDevice>& found,
                    const std::vector<uint32_t>* scanned = nullptr);

// The names of the unknown options among the arguments, never their values, the closest known
// option when one is close, and the help to see.
std::string UnexpectedArguments(const CLI::App& app, const std::vector<const CLI::App*>& commands,
                                int argc, char** argv);
// A first word that names no command: the message, with the closest command when one is close.
std::optional<std::string> UnknownCommand(const std::vector<const CLI::App*>& commands, int argc,
                                          char** argv);
// Edits (insertions, deletions, substitutions, swaps of neighbours) from one word to the other.
size_t EditDistance(std::string_view a, std::string_view b);
// The name a mistyped word most likely meant, when one is close enough.
std::optional<std::string> ClosestName(std::string_view word,
                                       const std::vector<std::string>& names);

// --- input -----------------------------------------------------------------------------------

inline constexpr size_t kMaxSecretFileBytes = 4096;         // a key is one short line
inline constexpr size_t kMaxTableBytes = 16 * 1024 * 1024;  // far beyond any fleet

// Reads at most `limit` bytes; false when there is more (a FIFO or a device file may never end).
bool ReadAtMost(std::istream& in, size_t limit, std::string& text);

class SecretReader {
 public:
  // `source`: a file path, or "-" for standard input (a prompt without echo on a terminal). A
  // relative path is taken from `base`; with `confine`, the file (links followed) must lie in
  // `base` or below it. No message tells anything of what a file holds.
  std::string Read(const std::string& source, const std::string& what,
                   const std::filesystem::path& base = {}, bool confine = false);
  // Standard input was read to its end, so no answer to a confirmation can come from it.
  bool stdin_drained() const { return stdin_drained_; }

 private:
  bool stdin_used_ = false;
  bool stdin_drained_ = false;
};

// Checked before targets are resolved as well, so that a refusal comes before any scan.
void RequireConfirmable(const Options& o, const std::string& action, bool stdin_taken);
void Confirm(const Options& o, const std::string& action, const std::vector<std::string>& targets,
             const std::vector<std::string>& details, bool stdin_taken);

// --- targets ---------------------------------------------------------------------------------

kvr::fleet::ScanPlan PlanScanOrThrow(const Options& o, const std::vector<std::string>& ranges);
kvr::fleet::ScanReport RunScan(const Options& o, NetworkPorts& net,
                               const kvr::fleet::ScanPlan& plan);
// Targets: addresses, ranges (the devices a scan of the range finds) and `all` (a scan of the
// adapter's subnet, or of --range). Addresses in the order given, each once.
std::vector<uint32_t> ResolveTargets(const Options& o, NetworkPorts& net,
                                     const std::vector<std::string>& targets);
std::vector<std::string> AddressTexts(const std::vector<uint32_t>& addresses);

// --- jobs ------------------------------------------------------------------------------------

// Runs the jobs with progress and prints one result per target (and per unmatched row).
// With --site, the job and each result are recorded in the site (`job_options`: what the job was
// asked to do, never a key; `recorded_job`: set to the recorded job's id, 0 when none).
int RunJobs(const Options& o, NetworkPorts& net, std::vector<kvr::fleet::Job>& jobs, int parallel,
            const std::string& operation,
            const std::vector<kvr::fleet::UnmatchedRow>& unmatched = {},
            const nlohmann::json& job_options = nlohmann::json::object(),
            int64_t* recorded_job = nullptr);

// A command that links each target and sends one request (locate, reboot, reset-defaults).
struct SimpleCommand {
  std::string name;
  std::string help;
  std::string confirm_action;  // empty: no confirmation
  std::vector<std::string> confirm_details;
  std::function<kvr::fleet::Job(uint32_t)> make_job;
  std::string examples;  // the help's footer
};
Command AddSimpleCommand(CLI::App& app, Options& o, SimpleCommand command);

}  // namespace kvrctl
