#pragma once
// Records one job into the site store as it runs: the job with its targets and options as it
// starts, each target's result as it finishes (one transaction each, so that a run cut short keeps
// what it did), and how the job ended. kvrctl's commands run with --site and the dashboard's jobs
// record through it alike. A recording that fails is told once through `on_failure`; the job's
// work on the devices goes on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fleet/device_ops.h"
#include "fleet/discovery.h"
#include "inventory/site_store.h"

namespace kvr::inventory {

class JobRecording {
 public:
  using FailureHandler = std::function<void(const StoreError&)>;

  // Records nothing without a store. `site_id`: the site whose devices the job's results update;
  // without one only the job and its results are kept. `options` holds no key.
  JobRecording(SiteStore* store, std::optional<int64_t> site_id, std::string kind,
               const nlohmann::json& targets, const nlohmann::json& options,
               FailureHandler on_failure);
  JobRecording(const JobRecording&) = delete;
  JobRecording& operator=(const JobRecording&) = delete;

  void Result(const fleet::Job& job);
  void Found(const fleet::FoundDevice& device);
  void Finish(const std::string& state);
  bool active() const { return job_ != 0; }
  // The job's number in the store (0: not recorded).
  int64_t job_id() const { return job_; }

 private:
  void Failed(const StoreError& e);

  SiteStore* store_;
  std::optional<int64_t> site_id_;
  std::string kind_;
  FailureHandler on_failure_;
  int64_t job_ = 0;
};

}  // namespace kvr::inventory
