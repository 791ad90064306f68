#include "fleet/device_lock.h"

#include <algorithm>
#include <chrono>

#include "protocol/text.h"

namespace kvr::fleet {

bool DeviceLocks::TryLock(uint32_t address) {
  std::lock_guard lock(mutex_);
  if (held_.count(address) != 0) return false;
  std::unique_ptr<SharedDeviceLock> shared;
  if (shared_) {
    std::string error;
    shared = shared_->TryLock(address, &error);
    if (!shared) return false;
  }
  held_.emplace(address, std::move(shared));
  return true;
}

void DeviceLocks::Unlock(uint32_t address) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(address);  // the shared lock ends with it
    ++generation_;
  }
  released_.notify_all();
}

bool DeviceLocks::IsLocked(uint32_t address) const {
  std::lock_guard lock(mutex_);
  return held_.count(address) != 0;
}

uint64_t DeviceLocks::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Returns at once if a release has happened since generation was read, otherwise at the next
// release or the timeout.
void DeviceLocks::WaitForRelease(uint64_t generation, int timeout_ms) {
  std::unique_lock lock(mutex_);
  released_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [&] { return generation_ != generation; });
}

std::vector<ExchangeResult> LockedExchanger::ExchangeMany(
    const std::vector<ExchangeRequest>& requests, int concurrency, const ExchangeTimeouts& timeouts,
    const ExchangeObserver& observer) {
  std::vector<ExchangeResult> results(requests.size());
  std::vector<size_t> pending(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) pending[i] = i;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_wait_ms_);
  // At most `concurrency` devices are held at once: each shared lock is an open file, and a scan
  // of a /16 would otherwise hold 65,534 of them.
  const size_t limit = static_cast<size_t>(std::max(concurrency, 1));

  while (!pending.empty()) {
    const uint64_t generation = locks_.Generation();
    std::vector<size_t> now;
    std::vector<size_t> later;
    for (size_t i : pending) {
      const bool take = now.size() < limit && locks_.TryLock(requests[i].address);
      (take ? now : later).push_back(i);
    }
    if (!now.empty()) {
      std::vector<ExchangeRequest> batch;
      batch.reserve(now.size());
      for (size_t i : now) batch.push_back(requests[i]);
      ExchangeObserver inner_observer;
      if (observer.on_progress) {
        inner_observer.on_progress = [&](size_t k, size_t written) {
          observer.on_progress(now[k], written);
        };
      }
      if (observer.on_done) {
        inner_observer.on_done = [&](size_t k, const ExchangeResult& r) {
          observer.on_done(now[k], r);
        };
      }
      std::vector<ExchangeResult> got;
      try {
        got = inner_.ExchangeMany(batch, concurrency, timeouts, inner_observer);
      } catch (...) {
        for (size_t i : now) locks_.Unlock(requests[i].address);
        throw;
      }
      for (size_t k = 0; k < now.size(); ++k) {
        locks_.Unlock(requests[now[k]].address);
        if (k < got.size()) results[now[k]] = std::move(got[k]);
      }
      pending = std::move(later);
      continue;  // devices freed meanwhile are tried at once
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      for (size_t i : later) {
        results[i].status = ExchangeStatus::kConnectFailed;
        results[i].error = Ipv4Text(requests[i].address) + " is busy with another operation";
        if (observer.on_done) observer.on_done(i, results[i]);
      }
      break;
    }
    locks_.WaitForRelease(generation, static_cast<int>(std::min<int64_t>(left, 100)));
    pending = std::move(later);
  }
  return results;
}

}  // namespace kvr::fleet
