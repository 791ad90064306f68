// The site store under a scan of 1,000 devices: each found device recorded in a transaction of its
// own, as kvrctl records them, into a database on disk. Reported per scan, with the database's
// size (and its log's) after the first scan and after ten (the history then holds ten looks at
// every device, each with a changed location).
//
//   build/release/bench/inventory/site_store_bench [--benchmark_filter=...]
// The folder is $TMPDIR (else /tmp); a file system on a slow disk makes each commit slower.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "inventory/site_store.h"
#include "inventory/store_file.h"
#include "protocol/link_reply.h"

namespace {

using kvr::inventory::SiteStore;

constexpr uint32_t kDevices = 1000;

kvr::DeviceInfo DeviceRecord(uint32_t i, int look) {
  kvr::DeviceInfo d;
  d.header = {true, 0x01, 6};
  d.device_type_code = 0xB0;
  d.address = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  d.mac = {0x02, 0x5E, 0x91, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  d.firmware_major = 1;
  d.firmware_minor = 7;
  d.location = "Hall " + std::to_string(i % 40) + " look " + std::to_string(look);
  return d;
}

std::filesystem::path FreshFolder() {
  std::random_device seed;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kvr-store-bench-" + std::to_string(seed()) + std::to_string(seed()));
  std::filesystem::create_directories(folder);
  return folder;
}

double FileSize(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : static_cast<double>(size);
}

void RecordScan(SiteStore& store, int64_t site, int look) {
  const int64_t job = store.StartJob(site, "scan", {"10.0.0.0/22"}, nlohmann::json::object());
  for (uint32_t i = 0; i < kDevices; ++i) {
    store.RecordFound(site, job, (10u << 24) | i, DeviceRecord(i, look));
  }
  store.FinishJob(job, "done");
}

// One scan of 1,000 devices, recorded into a store that already knows them (the usual case).
void BM_RecordScanOf1000(benchmark::State& state) {
  const auto folder = FreshFolder();
  const auto path = folder / kvr::inventory::kStoreFileName;
  int look = 0;
  {
    SiteStore store(path);
    const int64_t site = store.AddSite("Plant", {"10.0.0.0/22"}, std::nullopt, "").id;
    RecordScan(store, site, look++);
    for (auto _ : state) RecordScan(store, site, look++);
  }
  auto wal = path;
  wal += "-wal";
  state.counters["looks"] = look;
  state.counters["db_bytes"] = FileSize(path);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDevices));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordScanOf1000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The first scan of a site: 1,000 new devices, and the size of that database.
void BM_FirstScanOf1000(benchmark::State& state) {
  double bytes = 0;
  double wal_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = FreshFolder();
    const auto path = folder / kvr::inventory::kStoreFileName;
    state.ResumeTiming();
    {
      SiteStore store(path);
      const int64_t site = store.AddSite("Plant", {"10.0.0.0/22"}, std::nullopt, "").id;
      RecordScan(store, site, 0);
      state.PauseTiming();
      auto wal = path;
      wal += "-wal";
      wal_bytes = FileSize(wal);
    }
    bytes = FileSize(path);  // after the store closed: the log is taken into the database
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["db_bytes"] = bytes;
  state.counters["wal_bytes_open"] = wal_bytes;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDevices));
}
BENCHMARK(BM_FirstScanOf1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
