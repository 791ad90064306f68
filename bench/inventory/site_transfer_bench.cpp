// A site of 1,000 devices moved as its document: the export (snapshot and text) with and without
// the history of ten scans, and the import (checks and one transaction) into an empty store.
// Reported per document, with its size.
//
//   build/release/bench/inventory/site_transfer_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "inventory/site_store.h"
#include "inventory/site_transfer.h"
#include "inventory/store_file.h"
#include "protocol/link_reply.h"

namespace {

using kvr::inventory::SiteStore;

constexpr uint32_t kDevices = 1000;
constexpr int kScans = 10;

// The look number enters the location alone, so a device keeps its address and MAC from scan to
// scan while its record differs each time. Device 999 at look 2 has the MAC bytes 02 5E 91 00 03
// E7 and the location "Hall 39 look 2".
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
                      ("kvr-transfer-bench-" + std::to_string(seed()) + std::to_string(seed()));
  std::filesystem::create_directories(folder);
  return folder;
}

// A store with one site of 1,000 named, tagged, expected devices, seen by ten scans.
class FilledStore {
 public:
  // The store is filled here, outside the timed loops. Naming and expecting come after the scans
  // and use the MAC of look 0, which is the MAC of every other look too.
  FilledStore() : folder_(FreshFolder()), store_(folder_ / kvr::inventory::kStoreFileName) {
    const int64_t site = store_.AddSite("Plant", {"10.0.0.0/22"}, std::nullopt, "").id;
    std::vector<std::string> macs;
    for (int look = 0; look < kScans; ++look) {
      const int64_t job = store_.StartJob(site, "scan", {"10.0.0.0/22"}, nlohmann::json::object());
      for (uint32_t i = 0; i < kDevices; ++i) {
        store_.RecordFound(site, job, (10u << 24) | i, DeviceRecord(i, look));
      }
      store_.FinishJob(job, "done");
    }
    for (uint32_t i = 0; i < kDevices; ++i) {
      const std::string mac = DeviceRecord(i, 0).MacText();
      store_.NameDevice(site, mac, "Device " + std::to_string(i), {"hall", "row"});
      macs.push_back(mac);
    }
    store_.SetExpected(site, macs);
  }
  ~FilledStore() {
    // With an error_code a failed removal is dropped rather than thrown, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  SiteStore& store() { return store_; }

 private:
  // Must stay declared before store_, whose initializer builds the database path from it.
  std::filesystem::path folder_;
  SiteStore store_;
};

void BM_Export(benchmark::State& state) {
  const bool history = state.range(0) != 0;
  FilledStore filled;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto snapshot = filled.store().Snapshot("Plant", history);
    const std::string text = kvr::inventory::SiteDocumentText(*snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDevices));
}
// Argument 0 leaves the history of the ten scans out of the document, and 1 puts it in.
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ImportIntoAnEmptyStore(benchmark::State& state) {
  const bool history = state.range(0) != 0;
  std::string text;
  {
    FilledStore filled;
    text = kvr::inventory::SiteDocumentText(*filled.store().Snapshot("Plant", history));
  }
  // The clock stands still while the folder is made and removed. It runs while the store is
  // opened, the text parsed, the site imported and the store closed, because the inner block ends
  // before the second pause.
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = FreshFolder();
    state.ResumeTiming();
    {
      SiteStore store(folder / kvr::inventory::kStoreFileName);
      std::string error;
      const auto snapshot = kvr::inventory::ParseSiteDocumentText(text, &error);
      if (!snapshot) state.SkipWithError(error.c_str());
      store.ImportSite(*snapshot, {});
    }
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["document_bytes"] = static_cast<double>(text.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDevices));
}
BENCHMARK(BM_ImportIntoAnEmptyStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
