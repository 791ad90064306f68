// kvrctl restore: a device's settings as the site store recorded them, at a time of its history
// or as last seen, onto it again or onto a replacement board. The point becomes the state the
// target should be in, planned and previewed as `set` plans it (only what differs from the
// target's record); keys come from key files or the terminal, never from the store. A replacement
// with another MAC takes the old device's name and tags, and the old one is marked replaced.

#include <iostream>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"
#include "fleet/change_set.h"
#include "fleet/output.h"
#include "inventory/restore.h"
#include "inventory/site_store.h"
#include "protocol/text.h"

namespace kvrctl {

using namespace kvr;
using namespace kvr::fleet;
using kvr::inventory::RestoreInputError;
using kvr::inventory::StoreError;

namespace {

// Holds what belongs to restore alone; the confirmation, quiet and JSON switches go into the
// shared Options instead. A key file that was not given stays nullopt, and RunRestore then leaves
// that key unset, which is how a device keeps the key it has.
struct RestoreArgs {
  std::string from;
  std::string to;
  std::optional<std::string> ap_key_file;
  std::optional<std::string> sta_key_file;
  std::optional<std::string> web_key_file;
  bool reboot = false;
  bool dry_run = false;
};

// Links the target and compares it with the desired state, sending nothing.
Job LinkAndCompare(NetworkPorts& net, uint32_t target, const ChangeSet& desired) {
  // The dry run is what makes this job a comparison: it is built from the same desired state as
  // the later write, so the preview and the write start from one change set.
  SetOptions dry;
  dry.dry_run = true;
  // No MAC is demanded here, because the link is what finds out which device answers at the
  // address. RunRestore passes the MAC found to the job that writes.
  std::vector<Job> jobs = {MakeSetJob(target, desired, std::nullopt, dry)};
  JobRunner runner(*net.exchanger, *net.clock, {}, nullptr, net.pauses);  // as set's preview
  {
    // Both objects live only for this run, so the interrupt handling set up here is gone before
    // the caller asks its question.
    StopOnInterrupt stop_softly;
    RunObserver observer;
    observer.should_stop = InterruptRequested;
    runner.Run(jobs, 1, observer);
  }
  // Tested before the failure below, so that an interrupted job is reported as interrupted even if
  // it also counts as failed.
  if (jobs[0].interrupted) throw RunError{"interrupted; nothing changed"};
  // A job without a link is refused even when it is not marked failed: RunRestore dereferences the
  // link of the returned job without checking it again.
  if (jobs[0].failed || !jobs[0].link) {
    throw RunError{Ipv4Text(target) + ": cannot be restored: " + TerminalSafe(jobs[0].error)};
  }
  return jobs[0];
}

// Works in two passes over one device: a dry job supplies the preview, then a second job writes.
// Everything that can be refused without the network comes first. Bad input leaves as UsageError
// (exit status 2), trouble with the store or the device as RunError (exit status 1); main prints
// both.
int RunRestore(Options& o, NetworkPorts& net, RestoreArgs& a) {
  inventory::RestoreSource source;
  try {
    source = inventory::ParseRestoreSource(a.from);
  } catch (const RestoreInputError& e) {
    throw UsageError{e.what()};
  }
  // One address only, parsed before any key is read, so that a mistyped target is refused before
  // the user has to type a secret.
  const auto target = ParseIpv4(a.to);
  if (!target)
    throw UsageError{"--to: give the target's address (got \"" + TerminalSafe(a.to) + "\")"};

  // One reader serves all three keys, so it can tell afterwards whether standard input was used up
  // by them. The confirmation steps are given that answer, since a reply would have to come from
  // the same stream.
  SecretReader secrets;
  inventory::RestoreKeys keys;
  if (a.ap_key_file) keys.ap_key = secrets.Read(*a.ap_key_file, "access-point key");
  if (a.sta_key_file) keys.sta_key = secrets.Read(*a.sta_key_file, "station key");
  if (a.web_key_file) keys.web_key = secrets.Read(*a.web_key_file, "web key");

  auto store = OpenSiteStore();
  inventory::RestorePoint point;
  try {
    point = store->SettingsAt(source.device, source.at_ms);
  } catch (const StoreError& e) {
    throw RunError{TerminalSafe(e.what())};
  }
  inventory::RestoreState state;
  try {
    state = inventory::DesiredState(point, keys, a.reboot);
  } catch (const RestoreInputError& e) {
    throw UsageError{e.what()};
  }
  // Both jobs below dereference the desired state, so an empty one has to end the command here.
  if (!state.desired) {
    throw RunError{"nothing of " + point.mac + "'s recorded settings can be written"};
  }
  // Checked before the target is contacted, so that a run that cannot be confirmed ends early. A
  // dry run asks nothing and skips this.
  if (!a.dry_run) RequireConfirmable(o, "restore settings", secrets.stdin_drained());

  // The job is recorded in the old device's site, where the replacement takes its place.
  o.site = point.site;
  // main has already called this once, but before the recorded point, and with it the site, was
  // known. It has to run again after o.site is set and before RunJobs uses the options.
  PrepareSite(o);
  const Job linked = LinkAndCompare(net, *target, *state.desired);
  const std::vector<std::string> preview = inventory::RestorePreviewLines(point, state, linked);
  if (a.dry_run) {
    if (o.json) {
      nlohmann::json j = inventory::RestorePreviewJson(point, state, linked);
      j["dry_run"] = true;
      std::cout << j.dump(2) << "\n";
    } else {
      for (const auto& line : preview) std::cout << TerminalSafe(line) << "\n";
    }
    return kExitOk;
  }
  // With --yes the preview is only a note, so it goes to standard error, keeps standard output
  // free for records, and is dropped by --quiet. In the question below it is what the user agrees
  // to, so --quiet does not remove it.
  if (o.yes) {
    if (!o.quiet) {
      for (const auto& line : preview) std::cerr << TerminalSafe(line) << "\n";
    }
  } else {
    Confirm(o, "restore settings", {Ipv4Text(*target)}, preview, secrets.stdin_drained());
  }

  // The device the preview linked, and no other that took its address meanwhile.
  std::vector<Job> jobs = {MakeSetJob(*target, *state.desired, linked.link->mac, {})};
  // Describes the job for its record. "at" is the time in UTC text, or null when the point carries
  // no time.
  const nlohmann::json options = {
      {"from", point.mac},
      {"at", point.at_ms ? nlohmann::json(UtcText(*point.at_ms)) : nlohmann::json(nullptr)},
      {"to", Ipv4Text(*target)},
      {"changes", DescribeChanges(*state.desired)},
      {"left_alone", state.left_alone}};
  // Zero stands for no recorded job; it is turned into nullopt when the replacement is marked.
  int64_t job_id = 0;
  const int status = RunJobs(o, net, jobs, 1, "restore", {}, options, &job_id);
  const Job& done = jobs[0];
  // The old device gives up its place only after a write that did not fail. The comparison uses
  // the preview's link, whose MAC the writing job was bound to.
  if (!done.failed && inventory::IsReplacement(point, linked)) {
    try {
      StoreOf(o).MarkReplaced(SiteIdOf(o), point.mac, linked.link->MacText(),
                              job_id ? std::optional<int64_t>(job_id) : std::nullopt);
      if (!o.quiet) {
        std::cerr << linked.link->MacText() << " took the place of "
                  << (point.name.empty() ? point.mac
                                         : TerminalSafe(point.name) + " (" + point.mac + ")")
                  << " at " << TerminalSafe(point.site) << "\n";
      }
    } catch (const StoreError& e) {
      // The settings are already on the device at this point, so this is a warning and nothing is
      // undone. The status is still a failure, because the store does not show the replacement.
      std::cerr << "kvrctl: warning: the site store could not record the replacement: "
                << TerminalSafe(e.what()) << "\n";
      return kExitFailed;
    }
  }
  if (!done.failed && done.pending_reboot && !o.quiet) {
    std::cerr << "note: the restored settings take effect when the device reboots (kvrctl reboot "
              << Ipv4Text(*target) << ", or restore --reboot)\n";
  }
  return status;
}

std::string RestoreFooter() {
  return "DEVICE is a MAC or an address, as kvrctl history takes it; TIME is a time the history\n"
         "prints (2027-01-02T15:44:03Z) or another ISO-8601 time in UTC: the settings as they\n"
         "were after every change recorded up to then. Without @TIME: as last seen.\n"
         "The target is linked first and gets only the settings that differ from what it "
         "reports;\n"
         "the question (or --dry-run) shows them, before -> after, and what is left as it is.\n"
         "The site store holds no keys: give them with the *-key-file options (a file, or - to\n"
         "type it); a key not given is left as the device has it, with its key type.\n"
         "A target with another MAC is a replacement: once the write is confirmed it takes the\n"
         "old device's name, tags and place in the site's expected set, and the old device is\n"
         "marked replaced (site show, history).\n"
         "\n"
         "Examples:\n"
         "  kvrctl history 02:5E:91:C3:60:01\n"
         "  kvrctl restore --from 02:5E:91:C3:60:01 --to 10.0.0.77 --dry-run\n"
         "  kvrctl restore --from 10.0.0.21@2027-01-02T15:44:03Z --to 10.0.0.21\n"
         "  kvrctl restore --from 02:5E:91:C3:60:01 --to 10.0.0.77 --sta-key-file - --reboot";
}

}  // namespace

// The parser fills the fields after this function has returned, so the arguments live in a
// shared_ptr that the run callback keeps. The Options are held by reference and must outlive the
// command, as main's do.
Command AddRestoreCommand(CLI::App& app, Options& o) {
  auto a = std::make_shared<RestoreArgs>();
  auto* cmd = app.add_subcommand(
      "restore", "put a device's recorded settings onto it or onto a replacement board");
  cmd->add_option("--from", a->from, "DEVICE[@TIME]: whose settings, as of when (default latest)")
      ->required();
  cmd->add_option("--to", a->to, "ADDRESS: the device to write them to")->required();
  cmd->add_option("--ap-key-file", a->ap_key_file,
                  "WPA/WPA2 access-point key (8-14 bytes) from a file or - (standard input)");
  cmd->add_option("--sta-key-file", a->sta_key_file,
                  "station key (8-14 bytes) from a file or - (standard input)");
  cmd->add_option("--web-key-file", a->web_key_file,
                  "web login key (1-5 bytes) from a file or - (standard input)");
  cmd->add_flag("--reboot", a->reboot, "reboot once the settings are written");
  cmd->add_flag("--dry-run", a->dry_run,
                "link and compare only: print what would change, send nothing");
  cmd->add_flag("-y,--yes", o.yes, "do not ask for confirmation");
  cmd->add_flag("-q,--quiet", o.quiet, "no progress and no notes on standard error");
  cmd->add_flag("--json", o.json, "JSON records on standard output");
  cmd->footer(RestoreFooter());
  return {cmd, [&o, a](NetworkPorts& net) { return RunRestore(o, net, *a); }};
}

}  // namespace kvrctl
