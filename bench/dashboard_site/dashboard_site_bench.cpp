// The dashboard's device rows (GET /api/devices) with a site of 1,000 expected devices that this
// run has not seen: every row comes from the site store and the site's last scan. Reported per
// answer, with the rows' JSON size.
//
//   build/release/bench/dashboard_site/dashboard_site_bench
// The store is made in $TMPDIR (else /tmp).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "dashboard/engine.h"
#include "inventory/site_store.h"
#include "inventory/store_file.h"
#include "protocol/link_reply.h"

namespace {

constexpr uint32_t kDevices = 1000;

kvr::DeviceInfo DeviceRecord(uint32_t i) {
  kvr::DeviceInfo d;
  d.header = {true, 0x01, 6};
  d.device_type_code = 0xB0;
  d.address = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  d.mac = {0x02, 0x5E, 0x91, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  d.firmware_major = 1;
  d.firmware_minor = 7;
  d.location = "Hall " + std::to_string(i % 40);
  return d;
}

void BM_DeviceRowsOfASiteOf1000(benchmark::State& state) {
  std::random_device seed;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kvr-dash-bench-" + std::to_string(seed()) + std::to_string(seed()));
  const auto path = folder / kvr::inventory::kStoreFileName;
  {
    kvr::inventory::SiteStore store(path);
    const int64_t site = store.AddSite("Plant", {"10.0.0.0/22"}, std::nullopt, "").id;
    const int64_t job = store.StartJob(site, "scan", {"10.0.0.0/22"}, nlohmann::json::object());
    std::vector<std::string> macs;
    for (uint32_t i = 0; i < kDevices; ++i) {
      // One in a hundred was not there at the last scan.
      if (i % 100 != 7) store.RecordFound(site, job, (10u << 24) | i, DeviceRecord(i));
      macs.push_back(DeviceRecord(i).MacText());
    }
    store.FinishJob(job, "done");
    store.SetExpected(site, macs);
  }
  {
    kvr::dashboard::DashboardPorts ports;
    ports.store = [path] { return std::make_unique<kvr::inventory::SiteStore>(path); };
    kvr::dashboard::Engine engine(ports, {});
    engine.ChooseSite("Plant", nullptr);
    size_t bytes = 0;
    size_t missing = 0;
    for (auto _ : state) {
      const nlohmann::json rows = engine.DeviceRows();
      benchmark::DoNotOptimize(rows);
      state.PauseTiming();
      bytes = rows.dump().size();
      missing = 0;
      for (const auto& r : rows) missing += r["missing"].get<bool>() ? 1 : 0;
      state.ResumeTiming();
    }
    state.counters["rows_json_bytes"] = static_cast<double>(bytes);
    state.counters["missing"] = static_cast<double>(missing);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DeviceRowsOfASiteOf1000)->Unit(benchmark::kMillisecond);

}  // namespace
