// What every neighbour sweep promises, whatever it asks: each device found once with its MAC
// address, silent addresses not, every address that could not be asked reported with a reason
// (never taken for a silent one), answers that index the swept list, and a sweep that ends. Run by
// each back end over a model of its system's table (neighbour_sweep_back_end_*.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/runtime/neighbour_sweep_contract.h"

namespace kvr {
namespace {

constexpr uint32_t kNet = 0x0A4D0000;  // 10.77.0.0/24

uint32_t Host(uint32_t n) {
  return kNet + n;
}

MacBytes Mac(uint32_t n) {
  return {0x02, 0x5E, 0x91, 0xC3, 0x6A, static_cast<uint8_t>(n)};
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> hosts;
  for (uint32_t n = first; n <= last; ++n) hosts.push_back(Host(n));
  return hosts;
}

struct Outcome {
  bool started = false;
  std::string error;
  std::map<uint32_t, MacBytes> found;
  std::set<uint32_t> unchecked;
  std::string reason;
  std::string method;
};

// Sweeps `hosts` to its end; every answer and every unchecked address must index `hosts`, and no
// address may be answered twice.
Outcome Sweep(NeighbourSweep& sweep, const std::vector<uint32_t>& hosts) {
  Outcome out;
  out.started = sweep.Start(hosts, 0, 600, 2, &out.error);
  out.method = sweep.Method();
  if (!out.started) return out;
  std::vector<SweepAnswer> answers;
  bool running = true;
  for (int step = 0; running && step < 20000; ++step) {
    answers.clear();
    running = sweep.Next(50, &answers);
    for (const SweepAnswer& a : answers) {
      EXPECT_LT(a.index, hosts.size());
      if (a.index >= hosts.size()) continue;
      EXPECT_TRUE(out.found.emplace(hosts[a.index], a.mac).second)
          << "answered twice: index " << a.index;
    }
  }
  EXPECT_FALSE(running) << "the sweep never ended";
  for (size_t i : sweep.Unchecked()) {
    EXPECT_LT(i, hosts.size());
    if (i < hosts.size()) out.unchecked.insert(hosts[i]);
  }
  out.reason = sweep.UncheckedReason();
  return out;
}

std::map<uint32_t, MacBytes> Devices(std::initializer_list<uint32_t> numbers) {
  std::map<uint32_t, MacBytes> devices;
  for (uint32_t n : numbers) devices[Host(n)] = Mac(n);
  return devices;
}

TEST(NeighbourSweepContract, EveryDeviceIsFoundOnceWithItsMacAndTheSilentAreNot) {
  struct Case {
    const char* what;
    std::vector<uint32_t> hosts;
    std::map<uint32_t, MacBytes> devices;
  };
  std::vector<uint32_t> descending = Range(2, 60);
  std::reverse(descending.begin(), descending.end());
  const Case cases[] = {
      {"devices among silent hosts", Range(1, 40), Devices({3, 17, 40})},
      {"hosts asked in descending order", descending, Devices({2, 33, 59})},
      {"nobody there", Range(1, 30), {}},
      {"every host a device", Range(10, 14), Devices({10, 11, 12, 13, 14})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepLink link;
    link.devices = c.devices;
    auto sweep = MakeSweepOverFakeTable(link);
    const Outcome out = Sweep(*sweep, c.hosts);
    ASSERT_TRUE(out.started) << out.error;
    EXPECT_EQ(out.found, c.devices);
    EXPECT_TRUE(out.unchecked.empty()) << out.reason;
    EXPECT_FALSE(out.method.empty());
  }
}

TEST(NeighbourSweepContract, AddressesThatCannotBeAskedAreReportedNotCheckedWithAReason) {
  SweepLink link;
  link.devices = Devices({5, 9, 21});
  link.unaskable = {Host(7), Host(12), Host(21)};  // one of them a device
  auto sweep = MakeSweepOverFakeTable(link);
  const Outcome out = Sweep(*sweep, Range(1, 24));
  ASSERT_TRUE(out.started) << out.error;
  EXPECT_EQ(out.found, Devices({5, 9}));
  EXPECT_EQ(out.unchecked, link.unaskable);
  EXPECT_FALSE(out.reason.empty());
}

TEST(NeighbourSweepContract, AnUnreadableTableTakesNoAddressForSilent) {
  SweepLink link;
  link.devices = Devices({4, 8});
  link.unreadable = true;
  auto sweep = MakeSweepOverFakeTable(link);
  const std::vector<uint32_t> hosts = Range(1, 10);
  const Outcome out = Sweep(*sweep, hosts);
  // Either the sweep refuses to start and says why, or it ends with every address not checked.
  if (!out.started) {
    EXPECT_FALSE(out.error.empty());
    return;
  }
  EXPECT_TRUE(out.found.empty());
  EXPECT_EQ(out.unchecked, std::set<uint32_t>(hosts.begin(), hosts.end()));
  EXPECT_FALSE(out.reason.empty());
}

TEST(NeighbourSweepContract, ASecondSweepAnswersForItsOwnListOnly) {
  SweepLink link;
  link.devices = Devices({4, 25, 27});
  link.unaskable = {Host(6)};
  auto sweep = MakeSweepOverFakeTable(link);
  const Outcome first = Sweep(*sweep, Range(1, 20));
  ASSERT_TRUE(first.started) << first.error;
  EXPECT_EQ(first.found, Devices({4}));
  EXPECT_EQ(first.unchecked, std::set<uint32_t>{Host(6)});

  const Outcome second = Sweep(*sweep, {Host(27), Host(26), Host(25)});
  ASSERT_TRUE(second.started) << second.error;
  EXPECT_EQ(second.found, Devices({25, 27}));
  EXPECT_TRUE(second.unchecked.empty()) << second.reason;
}

}  // namespace
}  // namespace kvr
