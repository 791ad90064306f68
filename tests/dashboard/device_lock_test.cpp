// One operation per device: jobs wait for their device's lock, probes wait for it too and never
// connect into another job's transfer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "fleet/device_lock.h"
#include "fleet/device_ops.h"
#include "protocol/frame.h"
#include "protocol/link_reply.h"
#include "protocol/text.h"
#include "tests/kvrctl/fake_exchanger.h"
#include "tests/kvrctl/link_reply_builder.h"
#include "tests/support/fake_shared_locks.h"

namespace kvr::testing {
namespace {

using fleet::DeviceLocks;

constexpr uint32_t kA = 0x7F000B01;  // 127.0.11.1
constexpr uint32_t kB = 0x7F000B02;

// A link reply from the device reached: it names the address it was reached at.
Bytes LinkReplyFrom(uint32_t address) {
  LinkFields answered;
  for (size_t i = 0; i < 4; ++i)
    answered.address[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  return BuildLinkReply(answered);
}

TEST(DeviceLocks, ALockIsHeldOnceUntilReleased) {
  DeviceLocks locks;
  EXPECT_TRUE(locks.TryLock(kA));
  EXPECT_FALSE(locks.TryLock(kA));
  EXPECT_TRUE(locks.TryLock(kB));
  EXPECT_TRUE(locks.IsLocked(kA));
  const uint64_t before = locks.Generation();
  locks.Unlock(kA);
  EXPECT_NE(locks.Generation(), before);
  EXPECT_FALSE(locks.IsLocked(kA));
  EXPECT_TRUE(locks.TryLock(kA));
}

TEST(DeviceLocks, AJobWaitsForItsDeviceWhileOthersRun) {
  VirtualPauseClock clock;
  FakeExchanger exchanger(clock);
  DeviceLocks locks;
  ASSERT_TRUE(locks.TryLock(kB));  // another operation has B
  int requests_to_a = 0;
  exchanger.peer = [&](const ExchangeRequest& r) {
    if (r.address == kA && ++requests_to_a == 2) locks.Unlock(kB);  // A's locate: B comes free
    if (r.data.size() > 4 && r.data[4] == CMD_LINK) return Reply(LinkReplyFrom(r.address));
    return Reply({0x5A, 0x35, 0x77, 0xA5, CMD_LOCATE, STATUS_ACK});
  };
  std::vector<fleet::Job> jobs{fleet::MakeLocateJob(kB), fleet::MakeLocateJob(kA)};
  fleet::JobRunner runner(exchanger, clock, {}, &locks);
  runner.Run(jobs, 2);

  ASSERT_EQ(exchanger.sent.size(), 4u);
  // B's first request goes out only after B was released, though B came first in the list.
  EXPECT_EQ(exchanger.sent[0].address, "127.0.11.1");
  EXPECT_EQ(exchanger.sent[1].address, "127.0.11.1");
  EXPECT_EQ(exchanger.sent[2].address, "127.0.11.2");
  EXPECT_FALSE(jobs[0].failed) << jobs[0].error;
  EXPECT_FALSE(jobs[1].failed) << jobs[1].error;
  // Every lock the runner took is given back.
  EXPECT_FALSE(locks.IsLocked(kA));
  EXPECT_FALSE(locks.IsLocked(kB));
}

TEST(DeviceLocks, TwoJobsForOneDeviceRunOneAfterTheOther) {
  VirtualPauseClock clock;
  FakeExchanger exchanger(clock);
  DeviceLocks locks;
  exchanger.peer = [&](const ExchangeRequest& r) {
    if (r.data.size() > 4 && r.data[4] == CMD_LINK) return Reply(LinkReplyFrom(r.address));
    return Reply({0x5A, 0x35, 0x77, 0xA5, r.data[4], STATUS_ACK});
  };
  std::vector<fleet::Job> jobs{fleet::MakeLocateJob(kA), fleet::MakeRebootJob(kA)};
  fleet::JobRunner runner(exchanger, clock, {}, &locks);
  runner.Run(jobs, 8);
  ASSERT_EQ(exchanger.sent.size(), 4u);
  // link, locate of the first job before the second job's link.
  EXPECT_EQ(exchanger.sent[1].request.data[4], CMD_LOCATE);
  EXPECT_EQ(exchanger.sent[3].request.data[4], CMD_REBOOT);
}

// The real exchanger's stand-in for threads: answers every request at once and notes the order.
class RecordingExchanger : public AsyncExchanger {
 public:
  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests, int,
                                           const ExchangeTimeouts&,
                                           const ExchangeObserver& observer) override {
    std::vector<ExchangeResult> out;
    batches.push_back(requests.size());
    if (shared) most_held = std::max(most_held, shared->held.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      order.push_back(requests[i].address);
      out.push_back(Delivered());
      if (observer.on_done) observer.on_done(i, out.back());
    }
    return out;
  }
  std::vector<uint32_t> order;
  std::vector<size_t> batches;
  const FakeSharedLocks* shared = nullptr;  // the most it holds at once is noted
  size_t most_held = 0;
};

TEST(LockedExchanger, AProbeOfABusyDeviceWaitsForItsRelease) {
  RecordingExchanger inner;
  DeviceLocks locks;
  ASSERT_TRUE(locks.TryLock(kA));
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    locks.Unlock(kA);
  });
  fleet::LockedExchanger locked(inner, locks, 5000);
  ExchangeRequest a, b;
  a.address = kA;
  b.address = kB;
  const auto start = std::chrono::steady_clock::now();
  const auto results = locked.ExchangeMany({a, b}, 2, {});
  const auto took = std::chrono::steady_clock::now() - start;
  other.join();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  EXPECT_EQ(inner.order, (std::vector<uint32_t>{kB, kA}));  // the free device first
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_FALSE(locks.IsLocked(kA));
  EXPECT_FALSE(locks.IsLocked(kB));
}

TEST(LockedExchanger, ADeviceBusyBeyondTheWaitIsReportedBusyAndNotContacted) {
  RecordingExchanger inner;
  DeviceLocks locks;
  ASSERT_TRUE(locks.TryLock(kA));
  fleet::LockedExchanger locked(inner, locks, 50);
  ExchangeRequest a;
  a.address = kA;
  const auto results = locked.ExchangeMany({a}, 1, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, ExchangeStatus::kConnectFailed);
  EXPECT_NE(results[0].error.find("busy"), std::string::npos);
  EXPECT_TRUE(inner.order.empty());
  EXPECT_TRUE(locks.IsLocked(kA));  // still the other operation's
}

// With the PC's shared locks: a device another program holds is busy for every thread here, and a
// lock given back here is given back there too.
TEST(DeviceLocks, AreHeldOnlyWithTheSharedLockOfTheDevice) {
  FakeSharedLocks shared;
  DeviceLocks locks(&shared);
  shared.others.insert(kA);
  EXPECT_FALSE(locks.TryLock(kA));
  EXPECT_FALSE(locks.IsLocked(kA));
  EXPECT_TRUE(locks.TryLock(kB));
  EXPECT_EQ(shared.held, std::set<uint32_t>{kB});
  EXPECT_FALSE(locks.TryLock(kB));
  locks.Unlock(kB);
  EXPECT_TRUE(shared.held.empty());
  shared.others.clear();
  EXPECT_TRUE(locks.TryLock(kA));
  EXPECT_EQ(shared.held, std::set<uint32_t>{kA});
}

TEST(LockedExchanger, HoldsNoMoreDevicesThanItsConcurrency) {
  FakeSharedLocks shared;
  DeviceLocks locks(&shared);
  RecordingExchanger inner;
  inner.shared = &shared;
  fleet::LockedExchanger locked(inner, locks, 5000);
  std::vector<ExchangeRequest> requests(10);
  for (size_t i = 0; i < requests.size(); ++i) requests[i].address = kA + static_cast<uint32_t>(i);
  const auto results = locked.ExchangeMany(requests, 3, {});
  ASSERT_EQ(results.size(), 10u);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(inner.batches, (std::vector<size_t>{3, 3, 3, 1}));
  EXPECT_EQ(inner.most_held, 3u);
  EXPECT_EQ(shared.takes, 10);
  EXPECT_TRUE(shared.held.empty());
}

}  // namespace
}  // namespace kvr::testing
