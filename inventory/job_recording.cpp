/*
 * Writes a job's start, its results, the devices found and its end to the site store, passing a
 * StoreError to the failure handler instead of up to the caller. The number StartJob returns gates
 * the rest: while job_ is 0, the later calls return before they touch the store.
 */
#include "inventory/job_recording.h"

#include <utility>

namespace kvr::inventory {

JobRecording::JobRecording(SiteStore* store, std::optional<int64_t> site_id, std::string kind,
                           const nlohmann::json& targets, const nlohmann::json& options,
                           FailureHandler on_failure)
    : store_(store), site_id_(site_id), kind_(std::move(kind)), on_failure_(std::move(on_failure)) {
  if (store_ == nullptr) return;
  try {
    // When StartJob throws, job_ keeps its initial 0, so the recording stays inactive.
    job_ = store_->StartJob(site_id_, kind_, targets, options);
  } catch (const StoreError& e) {
    Failed(e);
  }
}

void JobRecording::Failed(const StoreError& e) {
  if (on_failure_) on_failure_(e);
}

void JobRecording::Result(const fleet::Job& job) {
  if (!job_) return;
  try {
    store_->RecordResult(site_id_, job_, job, kind_);
  } catch (const StoreError& e) {
    Failed(e);
  }
}

void JobRecording::Found(const fleet::FoundDevice& device) {
  if (!job_) return;
  try {
    store_->RecordFound(site_id_, job_, device.address, device.info);
  } catch (const StoreError& e) {
    Failed(e);
  }
}

void JobRecording::Finish(const std::string& state) {
  if (!job_) return;
  try {
    store_->FinishJob(job_, state);
  } catch (const StoreError& e) {
    Failed(e);
  }
}

}  // namespace kvr::inventory
