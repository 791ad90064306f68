// The presence check: ARP first, an echo for what the link did not settle, every device held by
// its lock while it is looked at (a busy one is skipped and keeps its state), rounds on a
// schedule in virtual time, and the engine's table following the rounds without a single
// connection to a device.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "dashboard/engine.h"
#include "dashboard/presence.h"
#include "fleet/device_lock.h"
#include "protocol/text.h"
#include "tests/inventory/store_test_support.h"
#include "tests/kvrctl/fake_exchanger.h"
#include "tests/kvrctl/link_reply_builder.h"
#include "tests/support/fake_shared_locks.h"

namespace kvr::testing {
namespace {

using dashboard::Presence;
using dashboard::PresenceCheck;
using dashboard::PresenceLoop;
using dashboard::PresencePorts;
using dashboard::PresenceRound;
using dashboard::PresenceTarget;
using nlohmann::json;

constexpr uint32_t kA = 0x0A4D000B;  // 10.77.0.11
constexpr uint32_t kB = 0x0A4D000C;
constexpr uint32_t kC = 0x0A4D000D;
constexpr MacBytes kMacA{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x0B};
constexpr MacBytes kMacB{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x0C};
constexpr MacBytes kMacC{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x0D};
constexpr MacBytes kOtherMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The link as a table: each address answers with the MACs listed (several: hosts that share it),
// addresses in `unchecked` cannot be asked. Every sweep is recorded with the locks held at its
// start.
struct FakeLink {
  std::map<uint32_t, std::vector<MacBytes>> answers;
  std::set<uint32_t> unchecked;
  bool start_fails = false;
  std::vector<std::vector<uint32_t>> sweeps;
  std::function<void(const std::vector<uint32_t>&)> on_start;
};

class FakeSweep : public NeighbourSweep {
 public:
  explicit FakeSweep(FakeLink& link) : link_(link) {}
  std::string Method() const override { return "fake link"; }
  bool Start(const std::vector<uint32_t>& hosts, uint32_t, int, int, std::string* error) override {
    link_.sweeps.push_back(hosts);
    if (link_.on_start) link_.on_start(hosts);
    if (link_.start_fails) {
      *error = "no interface";
      return false;
    }
    hosts_ = hosts;
    return true;
  }
  bool Next(int, std::vector<SweepAnswer>* answers) override {
    if (done_) return false;
    done_ = true;
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (link_.unchecked.count(hosts_[i])) continue;
      const auto it = link_.answers.find(hosts_[i]);
      if (it == link_.answers.end()) continue;
      for (const MacBytes& mac : it->second) answers->push_back({i, mac});
    }
    return false;
  }
  std::vector<size_t> Unchecked() const override {
    std::vector<size_t> out;
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (link_.unchecked.count(hosts_[i])) out.push_back(i);
    }
    return out;
  }
  std::string UncheckedReason() const override { return "off the link"; }

 private:
  FakeLink& link_;
  std::vector<uint32_t> hosts_;
  bool done_ = false;
};

struct FakeIcmp {
  std::set<uint32_t> answering;
  std::vector<std::vector<uint32_t>> pings;
  std::function<void()> on_ping;
};

class FakeEcho : public IcmpEcho {
 public:
  explicit FakeEcho(FakeIcmp& icmp) : icmp_(icmp) {}
  bool Ping(uint32_t address, int, int) override { return icmp_.answering.count(address) != 0; }
  std::vector<bool> PingAll(const std::vector<uint32_t>& addresses, int, int, int, int) override {
    icmp_.pings.push_back(addresses);
    if (icmp_.on_ping) icmp_.on_ping();
    std::vector<bool> out;
    for (uint32_t a : addresses) out.push_back(icmp_.answering.count(a) != 0);
    return out;
  }
  std::string Method() const override { return "fake echo"; }

 private:
  FakeIcmp& icmp_;
};

struct Network {
  FakeLink link;
  FakeIcmp icmp;
  PresencePorts Ports(bool sweep = true, bool echo = true) {
    PresencePorts ports;
    if (sweep) ports.sweep = [this] { return std::make_unique<FakeSweep>(link); };
    if (echo) ports.echo = [this] { return std::make_unique<FakeEcho>(icmp); };
    return ports;
  }
};

std::vector<PresenceTarget> Targets() {
  return {{kA, kMacA, true}, {kB, kMacB, true}, {kC, kMacC, true}};
}

TEST(PresenceCheck, TheLinkDecidesAndAnEchoGoesOnlyWhereItDidNot) {
  struct Case {
    const char* what;
    std::vector<MacBytes> arp;  // what answers at the address
    bool off_link;              // the sweep could not ask it
    bool echo;                  // it answers an echo
    Presence expected;
    bool pinged;
  };
  const Case cases[] = {
      {"its own MAC on the link", {kMacA}, false, false, Presence::kOnline, false},
      {"silent on the link, answers an echo", {}, false, true, Presence::kOnline, true},
      {"silent on the link and to echoes", {}, false, false, Presence::kOffline, true},
      {"another host's MAC at its address", {kOtherMac}, false, true, Presence::kOffline, false},
      {"another host, then the device too",
       {kOtherMac, kMacA},
       false,
       true,
       Presence::kOnline,
       false},
      {"off the link, answers an echo", {}, true, true, Presence::kOnline, true},
      {"off the link, silent", {}, true, false, Presence::kOffline, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Network net;
    if (!c.arp.empty()) net.link.answers[kA] = c.arp;
    if (c.off_link) net.link.unchecked.insert(kA);
    if (c.echo) net.icmp.answering.insert(kA);
    fleet::DeviceLocks locks;
    PresenceCheck check(net.Ports(), locks);
    const auto results = check.Round({{kA, kMacA, false}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.expected);
    const bool pinged = !net.icmp.pings.empty() && net.icmp.pings[0] == std::vector{kA};
    EXPECT_EQ(pinged, c.pinged);
  }
}

TEST(PresenceCheck, WithoutAUsableLinkEveryDeviceIsPinged) {
  Network net;
  net.link.start_fails = true;
  net.link.answers[kA] = {kMacA};  // never asked
  net.icmp.answering = {kB};
  fleet::DeviceLocks locks;
  PresenceCheck check(net.Ports(), locks);
  EXPECT_EQ(check.Round(Targets()),
            (std::vector{Presence::kOffline, Presence::kOnline, Presence::kOffline}));
  ASSERT_EQ(net.icmp.pings.size(), 1u);
  EXPECT_EQ(net.icmp.pings[0], (std::vector{kA, kB, kC}));

  // Echoes alone (a system without a sweep) and the link alone work as well.
  Network echo_only;
  echo_only.icmp.answering = {kC};
  PresenceCheck by_echo(echo_only.Ports(false, true), locks);
  EXPECT_EQ(by_echo.Round(Targets()),
            (std::vector{Presence::kOffline, Presence::kOffline, Presence::kOnline}));
  Network link_only;
  link_only.link.answers[kB] = {kMacB};
  PresenceCheck by_link(link_only.Ports(true, false), locks);
  EXPECT_EQ(by_link.Round(Targets()),
            (std::vector{Presence::kOffline, Presence::kOnline, Presence::kOffline}));
  // Neither: nothing is looked at.
  PresenceCheck blind(PresencePorts{}, locks);
  EXPECT_FALSE(blind.CanCheck());
  EXPECT_EQ(blind.Round(Targets()), std::vector<Presence>(3, Presence::kSkipped));
}

TEST(PresenceCheck, EachDeviceIsHeldWhileLookedAtAndABusyOneIsSkipped) {
  Network net;
  for (auto [address, mac] : {std::pair{kA, kMacA}, {kB, kMacB}, {kC, kMacC}}) {
    net.link.answers[address] = {mac};
  }
  FakeSharedLocks shared;
  shared.others = {kC};  // another program of ours has C
  fleet::DeviceLocks locks(&shared);
  ASSERT_TRUE(locks.TryLock(kB));  // a job of this process has B
  std::vector<std::set<uint32_t>> held_at_start;
  net.link.on_start = [&](const std::vector<uint32_t>&) { held_at_start.push_back(shared.held); };

  PresenceCheck check(net.Ports(), locks);
  EXPECT_EQ(check.Round(Targets()),
            (std::vector{Presence::kOnline, Presence::kSkipped, Presence::kSkipped}));
  ASSERT_EQ(net.link.sweeps.size(), 1u);
  EXPECT_EQ(net.link.sweeps[0], std::vector{kA});  // the busy ones are not even asked
  EXPECT_TRUE(net.icmp.pings.empty());
  // A was held, through the shared lock too, while it was asked; B's job still holds B.
  ASSERT_EQ(held_at_start.size(), 1u);
  EXPECT_EQ(held_at_start[0], (std::set{kA, kB}));
  EXPECT_FALSE(locks.IsLocked(kA));
  EXPECT_TRUE(locks.IsLocked(kB));
  EXPECT_EQ(shared.held, std::set{kB});
}

TEST(PresenceCheck, ADeviceIsLetGoOnceItIsSettled) {
  // A answers on the link, another host has C's address, B is silent there: only B is still held
  // while the echoes wait.
  Network net;
  net.link.answers[kA] = {kMacA};
  net.link.answers[kC] = {kOtherMac};
  FakeSharedLocks shared;
  fleet::DeviceLocks locks(&shared);
  std::set<uint32_t> held_while_pinging;
  net.icmp.on_ping = [&] { held_while_pinging = shared.held; };
  std::set<uint32_t> held_at_start;
  net.link.on_start = [&](const std::vector<uint32_t>&) { held_at_start = shared.held; };
  PresenceCheck check(net.Ports(), locks);
  EXPECT_EQ(check.Round(Targets()),
            (std::vector{Presence::kOnline, Presence::kOffline, Presence::kOffline}));
  EXPECT_EQ(held_at_start, (std::set{kA, kB, kC}));
  EXPECT_EQ(held_while_pinging, std::set{kB});
  EXPECT_TRUE(shared.held.empty());
  EXPECT_EQ(shared.takes, 3);
}

TEST(PresenceCheck, ABigTableIsLookedAtAFewDevicesAtATime) {
  Network net;
  FakeSharedLocks shared;
  fleet::DeviceLocks locks(&shared);
  size_t most_held = 0;
  net.link.on_start = [&](const std::vector<uint32_t>&) {
    most_held = std::max(most_held, shared.held.size());
  };
  std::vector<PresenceTarget> targets;
  for (uint32_t i = 0; i < 5; ++i) {
    targets.push_back({kA + i, {}, true});  // no MAC known: any answer counts
    net.link.answers[kA + i] = {kOtherMac};
  }
  dashboard::PresenceOptions options;
  options.max_held = 2;
  PresenceCheck check(net.Ports(), locks, options);
  EXPECT_EQ(check.Round(targets), std::vector<Presence>(5, Presence::kOnline));
  ASSERT_EQ(net.link.sweeps.size(), 3u);
  EXPECT_EQ(net.link.sweeps[0], (std::vector{kA, kA + 1}));
  EXPECT_EQ(net.link.sweeps[2], std::vector{kA + 4});
  EXPECT_EQ(most_held, 2u);
  EXPECT_TRUE(shared.held.empty());
  EXPECT_EQ(shared.takes, 5);
}

TEST(PresenceCheck, AStopBetweenBatchesSkipsTheRest) {
  Network net;
  fleet::DeviceLocks locks;
  std::vector<PresenceTarget> targets;
  for (uint32_t i = 0; i < 5; ++i) {
    targets.push_back({kA + i, {}, true});
    net.link.answers[kA + i] = {kOtherMac};
  }
  dashboard::PresenceOptions options;
  options.max_held = 2;
  PresenceCheck check(net.Ports(), locks, options);
  // The server stops while the first batch is looked at.
  const auto results = check.Round(targets, [&] { return !net.link.sweeps.empty(); });
  EXPECT_EQ(results, (std::vector{Presence::kOnline, Presence::kOnline, Presence::kSkipped,
                                  Presence::kSkipped, Presence::kSkipped}));
  EXPECT_EQ(net.link.sweeps.size(), 1u);
  for (const auto& t : targets) EXPECT_FALSE(locks.IsLocked(t.address));
}

// Virtual time for the loop, on the test's thread: a wait moves the time on at once, and the
// clock stops itself at `end_ms`.
class VirtualClock : public dashboard::PresenceClock {
 public:
  static constexpr int64_t kEpochMs = 1798761600000;  // 2027-01-01T00:00:00Z
  explicit VirtualClock(int64_t end_ms) : end_ms_(end_ms) {}
  int64_t SteadyMs() override { return now_; }
  int64_t SystemMs() override { return kEpochMs + now_; }
  bool WaitMs(int64_t ms) override {
    waits.push_back(ms);
    now_ += ms;
    return now_ < end_ms_;
  }
  void Stop() override { end_ms_ = 0; }
  bool Stopped() override { return now_ >= end_ms_; }
  int64_t now_ = 0;
  std::vector<int64_t> waits;

 private:
  int64_t end_ms_;
};

TEST(PresenceLoop, RoundsComeAtTheIntervalAndALongOneIsFollowedAfterABreath) {
  Network net;
  fleet::DeviceLocks locks;
  VirtualClock clock(200000);
  // The third round takes 70 s (a slow network): the next one follows a second after its end.
  int sweeps = 0;
  net.link.on_start = [&](const std::vector<uint32_t>&) {
    if (++sweeps == 3) clock.now_ += 70000;
  };
  PresenceCheck check(net.Ports(), locks);
  std::vector<std::pair<int64_t, bool>> rounds;  // start (virtual) and whether full
  PresenceLoop loop(
      check, clock, 60000, [] { return Targets(); },
      [&](const PresenceRound& r) {
        rounds.emplace_back(r.started_ms - VirtualClock::kEpochMs, r.full);
        EXPECT_EQ(r.results.size(), r.targets.size());
      });
  loop.Run();
  const std::vector<std::pair<int64_t, bool>> expected{
      {0, true}, {60000, true}, {120000, true}, {191000, true}};
  EXPECT_EQ(rounds, expected);
  // Between rounds the loop looks at the table every second, never longer.
  EXPECT_LE(*std::max_element(clock.waits.begin(), clock.waits.end()), PresenceLoop::kPollMs);
}

TEST(PresenceLoop, ADeviceTheTableGainsIsLookedAtSoonUnlessItWasJustSeen) {
  Network net;
  fleet::DeviceLocks locks;
  VirtualClock clock(70000);
  std::vector<PresenceTarget> table{{kA, kMacA, true}};
  PresenceCheck check(net.Ports(), locks);
  std::vector<std::pair<int64_t, std::vector<uint32_t>>> rounds;
  PresenceLoop loop(
      check, clock, 60000,
      [&] {
        // At 10 s a site's expected device (not online) joins; at 20 s one a scan just found.
        if (clock.now_ >= 10000 && table.size() == 1) table.push_back({kB, kMacB, false});
        if (clock.now_ >= 20000 && table.size() == 2) table.push_back({kC, kMacC, true});
        return table;
      },
      [&](const PresenceRound& r) {
        std::vector<uint32_t> addresses;
        for (const auto& t : r.targets) addresses.push_back(t.address);
        rounds.emplace_back(r.started_ms - VirtualClock::kEpochMs, addresses);
      });
  loop.Run();
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[0], (std::pair<int64_t, std::vector<uint32_t>>{0, {kA}}));
  // B on its own, at the first look after it joined; C waits for the full round.
  EXPECT_EQ(rounds[1], (std::pair<int64_t, std::vector<uint32_t>>{10000, {kB}}));
  EXPECT_EQ(rounds[2], (std::pair<int64_t, std::vector<uint32_t>>{60000, {kA, kB, kC}}));
}

// Virtual time for the engine's presence thread: a wait blocks until the test moves the time on.
class SteppedClock : public dashboard::PresenceClock {
 public:
  int64_t SteadyMs() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  int64_t SystemMs() override { return VirtualClock::kEpochMs + SteadyMs(); }
  bool WaitMs(int64_t ms) override {
    std::unique_lock lock(mutex_);
    ++waits_;
    changed_.notify_all();
    const int64_t until = now_ + ms;
    changed_.wait(lock, [&] { return stopped_ || now_ >= until; });
    return !stopped_;
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool Stopped() override {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Moves the time on and waits until the loop waits again (its round, if one was due, is over).
  bool Advance(int64_t ms) {
    std::unique_lock lock(mutex_);
    const int before = waits_;
    now_ += ms;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ > before; });
  }
  bool WaitIdle() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_ = 0;
  int waits_ = 0;
  bool stopped_ = false;
};

class SharedExchanger : public AsyncExchanger {
 public:
  explicit SharedExchanger(AsyncExchanger& inner) : inner_(inner) {}
  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests,
                                           int concurrency, const ExchangeTimeouts& timeouts,
                                           const ExchangeObserver& observer) override {
    return inner_.ExchangeMany(requests, concurrency, timeouts, observer);
  }
  std::unique_ptr<ExchangeStream> OpenStream(int concurrency, const ExchangeTimeouts& timeouts,
                                             ExchangeObserver observer) override {
    return inner_.OpenStream(concurrency, timeouts, std::move(observer));
  }

 private:
  AsyncExchanger& inner_;
};

constexpr uint32_t kLoopA = 0x7F001D01;  // 127.0.29.1: a scan of these probes every address
constexpr uint32_t kLoopB = 0x7F001D02;

Bytes LinkReplyOf(uint32_t address, const MacBytes& mac) {
  LinkFields f;
  for (size_t i = 0; i < 4; ++i) f.address[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  f.mac = mac;
  return BuildLinkReply(f);
}

class EnginePresence : public ::testing::Test {
 protected:
  void SetUp() override {
    exchanger_.peer = [](const ExchangeRequest& r) {
      if (r.address == kLoopA) return Reply(LinkReplyOf(kLoopA, kMacA));
      if (r.address == kLoopB) return Reply(LinkReplyOf(kLoopB, kMacB));
      return ExchangeResult{ExchangeStatus::kRefused, {}, "connection refused"};
    };
    dashboard::DashboardPorts ports;
    ports.exchanger = [this] { return std::make_unique<SharedExchanger>(exchanger_); };
    ports.clock = [] { return std::make_unique<VirtualPauseClock>(); };
    ports.sweep = [this] { return std::make_unique<FakeSweep>(net_.link); };
    ports.echo = [this] { return std::make_unique<FakeEcho>(net_.icmp); };
    ports.presence_clock = [this] { return std::make_unique<Forward>(clock_); };
    dashboard::EngineOptions options;
    options.scan.timeout_ms = 100;
    options.scan.retries = 0;
    engine_ = std::make_unique<dashboard::Engine>(ports, options);
    ASSERT_TRUE(clock_.WaitIdle());  // the first round, over an empty table
  }
  void TearDown() override { engine_.reset(); }

  void Scan() {
    const auto id = engine_->StartScan({"127.0.29.1-127.0.29.2"}, nullptr);
    ASSERT_TRUE(id.has_value());
    for (int i = 0; i < 1000 && engine_->Running() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(engine_->Running(), 0u);
    ASSERT_EQ(engine_->Devices().size(), 2u);
  }

  std::map<std::string, bool> Online() const {
    std::map<std::string, bool> out;
    for (const json& d : engine_->Devices()) out[d["address"]] = d["online"];
    return out;
  }
  std::vector<std::string> EventNamesAfter(uint64_t after) const {
    std::vector<std::string> names;
    for (const auto& e : engine_->EventsAfter(after, 0).events) names.push_back(e.name);
    return names;
  }

  // The engine owns its clock; the test keeps the one it steps.
  class Forward : public dashboard::PresenceClock {
   public:
    explicit Forward(SteppedClock& c) : c_(c) {}
    int64_t SteadyMs() override { return c_.SteadyMs(); }
    int64_t SystemMs() override { return c_.SystemMs(); }
    bool WaitMs(int64_t ms) override { return c_.WaitMs(ms); }
    void Stop() override { c_.Stop(); }
    bool Stopped() override { return c_.Stopped(); }

   private:
    SteppedClock& c_;
  };

  Network net_;
  SteppedClock clock_;
  VirtualPauseClock exchange_clock_;
  FakeExchanger exchanger_{exchange_clock_};
  std::unique_ptr<dashboard::Engine> engine_;
};

TEST_F(EnginePresence, TheTableFollowsTheRoundsWithoutAConnection) {
  Scan();
  const size_t connections = exchanger_.sent.size();
  EXPECT_EQ(Online(), (std::map<std::string, bool>{{"127.0.29.1", true}, {"127.0.29.2", true}}));
  // The first round came at the start, over a table still empty: that is no check.
  EXPECT_FALSE(engine_->PresenceSummary().checked_ms.has_value());

  // B has gone: the next round (a minute on) says so, and the table's listeners hear of it.
  net_.link.answers[kLoopA] = {kMacA};
  uint64_t mark = engine_->LastEvent();
  ASSERT_TRUE(clock_.Advance(60000));
  EXPECT_EQ(Online(), (std::map<std::string, bool>{{"127.0.29.1", true}, {"127.0.29.2", false}}));
  auto names = EventNamesAfter(mark);
  EXPECT_NE(std::find(names.begin(), names.end(), "devices"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "presence"), names.end());
  const auto summary = engine_->PresenceSummary();
  EXPECT_EQ(summary.online, 1u);
  EXPECT_EQ(summary.offline, 1u);
  EXPECT_EQ(summary.checked_ms, VirtualClock::kEpochMs + 60000);
  EXPECT_EQ(summary.interval_ms, 60000);
  json a;
  for (const json& d : engine_->Devices()) {
    if (d["address"] == "127.0.29.1") a = d;
  }
  EXPECT_EQ(a["last_seen"], "2027-01-01T00:01:00Z");

  // B is back, but a job holds it: it is skipped and stays offline; the round after sees it.
  net_.link.answers[kLoopB] = {kMacB};
  ASSERT_TRUE(engine_->locks().TryLock(kLoopB));
  mark = engine_->LastEvent();
  ASSERT_TRUE(clock_.Advance(60000));
  EXPECT_EQ(Online()["127.0.29.2"], false);
  names = EventNamesAfter(mark);
  EXPECT_EQ(std::find(names.begin(), names.end(), "devices"), names.end());  // nothing changed
  engine_->locks().Unlock(kLoopB);
  ASSERT_TRUE(clock_.Advance(60000));
  EXPECT_EQ(Online()["127.0.29.2"], true);
  EXPECT_EQ(engine_->PresenceSummary().online, 2u);

  // Not one connection to a device since the scan.
  EXPECT_EQ(exchanger_.sent.size(), connections);
  // Every round asked the link of both devices (the held one excepted).
  ASSERT_GE(net_.link.sweeps.size(), 3u);
  EXPECT_EQ(net_.link.sweeps[net_.link.sweeps.size() - 2], std::vector{kLoopA});
}

// A site whose expected device (a known MAC at a known address) the table does not hold.
class EnginePresenceSite : public EnginePresence {
 protected:
  static constexpr const char* kMacText = "02:5E:91:C3:60:0B";  // kMacA
  void SetUp() override {
    const auto path = folder_.path() / "sites.db";
    {
      inventory::SiteStore store(path, [] { return VirtualClock::kEpochMs - 3600000; });
      const auto site = store.AddSite("Plant", {"10.77.0.0/24"}, std::nullopt, "");
      DeviceInfo info;
      info.address = {10, 77, 0, 11};
      info.mac = kMacA;
      // Found by one scan, not by the last scan of the site's ranges: missing.
      int64_t job = store.StartJob(site.id, "scan", json::array(), json::object());
      store.RecordFound(site.id, job, kA, info);
      store.FinishJob(job, "done");
      store.SetExpected(site.id, {kMacText});
      job = store.StartJob(site.id, "scan", json{"10.77.0.0/24"}, json::object());
      store.FinishJob(job, "done");
    }
    dashboard::DashboardPorts ports;
    ports.exchanger = [this] { return std::make_unique<SharedExchanger>(exchanger_); };
    ports.clock = [] { return std::make_unique<VirtualPauseClock>(); };
    ports.sweep = [this] { return std::make_unique<FakeSweep>(net_.link); };
    ports.echo = [this] { return std::make_unique<FakeEcho>(net_.icmp); };
    ports.presence_clock = [this] { return std::make_unique<Forward>(clock_); };
    ports.store = [path] { return std::make_unique<inventory::SiteStore>(path); };
    engine_ = std::make_unique<dashboard::Engine>(ports, dashboard::EngineOptions{});
    ASSERT_TRUE(clock_.WaitIdle());
    ASSERT_TRUE(engine_->ChooseSite("Plant", nullptr));
  }
  json Row() const {
    for (const json& row : engine_->DeviceRows()) {
      if (row["mac"] == kMacText) return row;
    }
    return json();
  }
  ScratchFolder folder_;
};

TEST_F(EnginePresenceSite, AnExpectedDeviceOutsideTheTableIsLookedAtWhereItWasLastSeen) {
  ASSERT_TRUE(Row().is_object());
  EXPECT_EQ(Row()["online"], false);
  EXPECT_EQ(Row()["missing"], true);

  // It answers with its MAC at its last address: online, seen now, no longer missing; its record
  // is not read (not live), and nothing connected to it.
  net_.link.answers[kA] = {kMacA};
  ASSERT_TRUE(clock_.Advance(60000));
  json row = Row();
  EXPECT_EQ(row["online"], true);
  EXPECT_EQ(row["missing"], false);
  EXPECT_EQ(row["live"], false);
  EXPECT_EQ(row["last_seen"], "2027-01-01T00:01:00Z");
  EXPECT_EQ(engine_->PresenceSummary().online, 1u);
  EXPECT_EQ(engine_->PresenceSummary().offline, 0u);
  EXPECT_TRUE(exchanger_.sent.empty());
  ASSERT_FALSE(net_.link.sweeps.empty());
  EXPECT_EQ(net_.link.sweeps.back(), std::vector{kA});

  // Gone again: offline, counted so, and the last time it was seen kept.
  net_.link.answers.erase(kA);
  ASSERT_TRUE(clock_.Advance(60000));
  row = Row();
  EXPECT_EQ(row["online"], false);
  EXPECT_EQ(row["last_seen"], "2027-01-01T00:01:00Z");
  EXPECT_EQ(engine_->PresenceSummary().online, 0u);
  EXPECT_EQ(engine_->PresenceSummary().offline, 1u);
}

TEST_F(EnginePresence, AnIntervalOfZeroOrNoWayToLookLeavesTheCheckOff) {
  dashboard::DashboardPorts ports;
  ports.exchanger = [this] { return std::make_unique<SharedExchanger>(exchanger_); };
  ports.clock = [] { return std::make_unique<VirtualPauseClock>(); };
  dashboard::EngineOptions options;
  dashboard::Engine blind(ports, options);  // neither sweep nor echo
  EXPECT_EQ(blind.PresenceSummary().interval_ms, 0);
  ports.echo = [this] { return std::make_unique<FakeEcho>(net_.icmp); };
  options.presence_interval_ms = 0;
  dashboard::Engine off(ports, options);
  EXPECT_EQ(off.PresenceSummary().interval_ms, 0);
  EXPECT_FALSE(off.PresenceSummary().checked_ms.has_value());
  EXPECT_TRUE(net_.icmp.pings.empty());
}

}  // namespace
}  // namespace kvr::testing
