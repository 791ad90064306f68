// Running a command's jobs: progress while they run, then one result per target.

#include <iostream>

#include <nlohmann/json.hpp>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"
#include "fleet/output.h"
#include "protocol/text.h"

namespace kvrctl {

using namespace kvr;
using namespace kvr::fleet;

int RunJobs(const Options& o, NetworkPorts& net, std::vector<Job>& jobs, int parallel,
            const std::string& operation, const std::vector<UnmatchedRow>& unmatched,
            const nlohmann::json& job_options, int64_t* recorded_job) {
  nlohmann::json targets = nlohmann::json::array();
  for (const Job& job : jobs) targets.push_back(Ipv4Text(job.address));
  JobRecording recording(o, operation, targets, job_options);
  if (recorded_job) *recorded_job = recording.job_id();
  // Each result is recorded as its job ends, so that a run cut short keeps what it did.
  std::vector<bool> recorded(jobs.size(), false);
  JobRunner runner(*net.device, *net.clock, {}, net.locks.get(), net.pauses);
  Progress progress(StderrIsTerminal() && !o.quiet);
  size_t finished = 0;
  RunObserver observer;
  observer.on_finished = [&](size_t index) {
    if (!recorded[index]) recording.Result(jobs[index]);
    recorded[index] = true;
    ++finished;
    progress.Show(operation, finished, jobs.size());
  };
  observer.on_upload = [&](size_t job, size_t sent, size_t total) {
    progress.Show(operation + " " + Ipv4Text(jobs[job].address), sent, total);
  };
  observer.should_stop = InterruptRequested;
  progress.Show(operation, 0, jobs.size());
  {
    StopOnInterrupt stop_softly;
    runner.Run(jobs, parallel, observer);
  }
  progress.Done();
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!recorded[i]) recording.Result(jobs[i]);
  }

  bool any_failed = false;
  bool interrupted = false;
  nlohmann::json records = nlohmann::json::array();
  for (const Job& job : jobs) {
    any_failed = any_failed || job.failed;
    interrupted = interrupted || job.interrupted;
    if (o.json) {
      records.push_back(ResultJson(job, operation));
    } else {
      std::cout << ResultLine(job, operation) << "\n";
    }
  }
  for (const UnmatchedRow& row : unmatched) {
    any_failed = true;
    const std::string name = row.address ? Ipv4Text(*row.address) : row.mac;
    if (o.json) {
      records.push_back({{"address", row.address ? nlohmann::json(Ipv4Text(*row.address))
                                                 : nlohmann::json(nullptr)},
                         {"mac", row.mac},
                         {"operation", operation},
                         {"ok", false},
                         {"error", row.error},
                         {"notes", nlohmann::json::array()}});
    } else {
      std::cout << name << "  FAILED  " << operation << ": " << row.error << "\n";
    }
  }
  if (o.json) std::cout << records.dump(2) << "\n";
  if (!o.quiet && operation == "firmware") {
    for (const Job& job : jobs) {
      if (const auto warning = SameFirmwareWarning(job))
        std::cerr << "warning: " << *warning << "\n";
    }
  }
  recording.Finish(interrupted ? "interrupted" : any_failed ? "failed" : "done");
  if (interrupted) return kExitInterrupted;
  return any_failed ? kExitFailed : kExitOk;
}

Command AddSimpleCommand(CLI::App& app, Options& o, SimpleCommand command) {
  auto targets = std::make_shared<std::vector<std::string>>();
  auto* cmd = app.add_subcommand(command.name, command.help);
  cmd->footer(command.examples);
  cmd->add_option("TARGET", *targets, "an address, a range or all (with --site: default all)");
  if (!command.confirm_action.empty())
    cmd->add_flag("-y,--yes", o.yes, "do not ask for confirmation");
  AddCommonOptions(*cmd, o, false);
  AddSiteOptions(*cmd, o, false);
  cmd->add_flag("--json", o.json, "JSON records on standard output");
  AddTargetOptions(*cmd, o);
  return {cmd, [&o, targets, command](NetworkPorts& net) {
            if (!command.confirm_action.empty())
              RequireConfirmable(o, command.confirm_action, false);
            const auto addresses = ResolveTargets(o, net, *targets);
            if (!command.confirm_action.empty()) {
              Confirm(o, command.confirm_action, AddressTexts(addresses), command.confirm_details,
                      false);
            }
            std::vector<Job> jobs;
            for (uint32_t a : addresses) jobs.push_back(command.make_job(a));
            return RunJobs(o, net, jobs, o.parallel > 0 ? o.parallel : 32, command.name);
          }};
}

}  // namespace kvrctl
