// A whole subnet of listed devices (254): sorting by address, by location, and the CSV export.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "discovery/device_list.h"

namespace {

// Times two sorts and the CSV export over 254 generated rows, which each benchmark builds once,
// outside its timed loop.
std::vector<kvr::ListedDevice> FullSubnet() {
  std::vector<kvr::ListedDevice> rows;
  for (int i = 0; i < 254; ++i) {
    // 97 and 254 share no factor, so each host from 1 to 254 comes up exactly once: i = 0, 1, 2, 3
    // gives 1, 98, 195, 38.
    const int host = (i * 97) % 254 + 1;  // listed out of order
    // Hosts divisible by 7 get a location that starts with "=", such as "=Room 7": 36 of the 254
    // rows.
    rows.push_back({"192.168.1." + std::to_string(host), "kVR-M410[4DI/3DO]",
                    (host % 7 ? "Room " : "=Room ") + std::to_string(host), "02:5E:91:C3:6A:10",
                    "V01.07"});
  }
  return rows;
}

void BM_SortByAddress(benchmark::State& state) {
  const auto rows = FullSubnet();
  for (auto _ : state) benchmark::DoNotOptimize(kvr::SortOrder(rows, 0, false));
}
BENCHMARK(BM_SortByAddress);

void BM_SortByLocation(benchmark::State& state) {
  const auto rows = FullSubnet();
  for (auto _ : state) benchmark::DoNotOptimize(kvr::SortOrder(rows, 2, true));
}
BENCHMARK(BM_SortByLocation);

void BM_ExportCsv(benchmark::State& state) {
  const auto rows = FullSubnet();
  for (auto _ : state) benchmark::DoNotOptimize(kvr::DeviceListCsv(rows));
}
BENCHMARK(BM_ExportCsv);

}  // namespace
