// Firmware jobs over a mixed fleet on virtual time: 8 devices of a model with the 1000 ms image
// pause that answer at once, beside 8 (or 1) of the 2500 ms model whose replies take 1500 ms. The
// counters are virtual seconds: when the last quick job and the last slow job ended, and what a
// quick job takes alone. "own pace" runs the runner as it is (each job's next request goes out as
// soon as it is due); "lock step" sends every due request of all jobs together and waits for all
// of them, as an exchanger without streams does.
//   build/release/bench/fleet_pace/kvr_fleet_pace_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet/device_ops.h"
#include "protocol/frame.h"
#include "protocol/text.h"
#include "tests/kvrctl/fake_exchanger.h"
#include "tests/kvrctl/link_reply_builder.h"

namespace {

using namespace kvr;
using namespace kvr::fleet;

constexpr uint32_t kFirst = 0x7F000601;  // 127.0.6.1
constexpr int kSlowReplyMs = 1500;

// The exchanger's batches only: every stream it opens is the default one of ExchangeMany calls.
class LockStep : public AsyncExchanger {
 public:
  explicit LockStep(AsyncExchanger& inner) : inner_(inner) {}
  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests,
                                           int concurrency, const ExchangeTimeouts& timeouts,
                                           const ExchangeObserver& observer) override {
    return inner_.ExchangeMany(requests, concurrency, timeouts, observer);
  }

 private:
  AsyncExchanger& inner_;
};

struct Fleet {
  int quick = 0;
  int slow = 0;
  bool IsSlow(uint32_t address) const { return address - kFirst >= static_cast<uint32_t>(quick); }
};

struct Ends {
  double quick_s = 0;
  double slow_s = 0;
};

Ends RunFleet(const Fleet& fleet, bool lock_step,
              const std::shared_ptr<std::vector<uint8_t>>& image) {
  testing::VirtualPauseClock clock;
  testing::FakeExchanger fake(clock);
  const auto sum = static_cast<uint32_t>(ImageSum(*image));
  fake.peer = [&](const ExchangeRequest& r) -> ExchangeResult {
    if (!r.expect_reply) return testing::Delivered();
    if (r.data[4] == CMD_LINK) {
      testing::LinkFields f;
      f.code = fleet.IsSlow(r.address) ? 0xB0 : 0xB6;
      for (size_t i = 0; i < 4; ++i) f.address[i] = static_cast<uint8_t>(r.address >> (24 - 8 * i));
      return testing::Reply(testing::BuildLinkReply(f));
    }
    Bytes b = testing::StatusBytes(r.data[4], STATUS_ACK);
    if (r.data[4] == CMD_VERIFY_IMAGE) {
      b.resize(10);
      PutBigEndian32(&b[6], sum);
    }
    return testing::Reply(b);
  };
  fake.latency_ms = [&](const ExchangeRequest& r) {
    return fleet.IsSlow(r.address) && r.expect_reply ? kSlowReplyMs : 0;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < fleet.quick + fleet.slow; ++i)
    jobs.push_back(MakeFirmwareJob(kFirst + i, image));
  Ends ends;
  RunObserver observer;
  observer.on_finished = [&](size_t j) {
    double& end = fleet.IsSlow(jobs[j].address) ? ends.slow_s : ends.quick_s;
    end = std::max(end, static_cast<double>(clock.now_) / 1000.0);
  };
  LockStep batches(fake);
  AsyncExchanger& exchanger = lock_step ? static_cast<AsyncExchanger&>(batches) : fake;
  JobRunner(exchanger, clock).Run(jobs, static_cast<int>(jobs.size()), observer);
  for (const Job& j : jobs) {
    if (j.failed) throw std::runtime_error(Ipv4Text(j.address) + ": " + j.error);
  }
  return ends;
}

void BM_FirmwareFleet(benchmark::State& state) {
  const Fleet fleet{8, static_cast<int>(state.range(0))};
  const bool lock_step = state.range(1) != 0;
  auto image = std::make_shared<std::vector<uint8_t>>(1 << 20, 0x5A);
  state.SetLabel(std::to_string(fleet.quick) + " quick + " + std::to_string(fleet.slow) +
                 " slow, " + (lock_step ? "lock step" : "own pace"));
  Ends ends;
  for (auto _ : state) ends = RunFleet(fleet, lock_step, image);
  state.counters["quick_done_s"] = ends.quick_s;
  state.counters["slow_done_s"] = ends.slow_s;
  state.counters["quick_alone_s"] = RunFleet({1, 0}, false, image).quick_s;
}
BENCHMARK(BM_FirmwareFleet)
    ->ArgNames({"slow", "lock_step"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
