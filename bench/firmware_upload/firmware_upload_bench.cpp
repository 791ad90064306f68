// Uploads a 2 MiB firmware image to kvr-sim on 127.0.4.200 through the setup page's update action
// (header, pause, raw transfer, pause, verify, the device's reboot), on the real Qt event loop and
// TCP client. Reported per upload: the time outside the fixed pauses (manual time), the pauses
// themselves, and the peak resident set of the process (getrusage), before and after uploading.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/config_files.h"
#include "runtime/event_loop_qt.h"
#include "runtime/network_probe.h"
#include "runtime/tcp_client_qt.h"
#include "setup_page/setup_page.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/memory_log.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/sim_process.h"

namespace {

constexpr char kAddress[] = "127.0.4.200";

long PeakRssKib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

// The Qt loop, keeping count of the fixed pauses so that they can be taken out of the timing.
class PauseCountingLoop : public kvr::EventLoopQt {
 public:
  void SleepMs(int ms) override {
    paused_ms += ms;
    pause_starts.push_back(std::chrono::steady_clock::now());
    EventLoopQt::SleepMs(ms);
    pause_ends.push_back(std::chrono::steady_clock::now());
  }
  // The raw transfer runs between the pause after the header and the pause before the verify.
  double TransferMs() const {
    if (pause_starts.size() < 2) return 0;
    return std::chrono::duration<double, std::milli>(pause_starts[1] - pause_ends[0]).count();
  }
  void Reset() {
    paused_ms = 0;
    pause_starts.clear();
    pause_ends.clear();
  }
  int64_t paused_ms = 0;
  std::vector<std::chrono::steady_clock::time_point> pause_starts, pause_ends;
};

class NoArp : public kvr::ArpResolver {
 public:
  kvr::MacBytes Resolve(uint32_t, uint32_t) override { return kvr::kMacNotFound; }
  std::vector<kvr::MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<kvr::MacBytes>(d.size(), kvr::kMacNotFound);
  }
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Written a block at a time so that the bench itself never holds the image.
std::filesystem::path WriteImage() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kvr_fw_bench_" + std::to_string(::getpid()) + ".bin");
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(65536);
  for (size_t done = 0; done < kvr::kMaxImageSize; done += block.size()) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((done + i) * 31);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

void BM_FirmwareUpload2MiB(benchmark::State& state) {
  const auto image = WriteImage();
  kvr::testing::SimProcess sim(kAddress, {"--reboot-ms", "200"});
  if (!sim.Started()) {
    state.SkipWithError(("kvr-sim did not start: " + sim.Output()).c_str());
    std::filesystem::remove(image);
    return;
  }
  kvr::SessionState session;
  session.SelectedDeviceIp = kAddress;
  PauseCountingLoop loop;
  kvr::TcpClientQt tcp(loop);
  kvr::testing::ScriptedDialogs dialogs;
  kvr::testing::FakeFormView view;
  kvr::testing::MemoryLog log;
  NoArp arp;
  kvr::SetupPage page(session, kvr::SetupPage::Ports{loop, tcp, dialogs, view, log, arp});
  dialogs.file_choice = image.string();
  page.FormCreate();
  page.FormActivate();
  loop.ProcessEventsFor(5000, [&] { return page.state().SettingsShown; });
  if (!page.state().SettingsShown) {
    state.SkipWithError("no link reply from kvr-sim");
    std::filesystem::remove(image);
    return;
  }

  const long rss_before = PeakRssKib();
  int64_t outside_total_ms = 0;
  int64_t paused_total_ms = 0;
  double transfer_total_ms = 0;
  bool failed = false;
  for (auto _ : state) {
    const size_t reboots = Count(sim.Output(), "rebooted");
    dialogs.shown.clear();
    loop.Reset();
    const auto start = std::chrono::steady_clock::now();
    page.Image4Click();
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double outside_ms = elapsed_ms - static_cast<double>(loop.paused_ms);
    state.SetIterationTime(outside_ms / 1000.0);
    outside_total_ms += static_cast<int64_t>(outside_ms);
    paused_total_ms += loop.paused_ms;
    transfer_total_ms += loop.TransferMs();
    // A matching verdict ends with the device rebooting; the next upload waits for it (untimed).
    if (dialogs.shown.size() < 2 ||
        dialogs.shown[1].title != "F/W update Complete! proccess F01_Reboot!") {
      failed = true;
      break;
    }
    for (int i = 0; i < 500 && Count(sim.Output(), "rebooted") <= reboots; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const long rss_after = PeakRssKib();
  std::filesystem::remove(image);
  page.FormClose();
  if (failed) {
    state.SkipWithError("the upload was not verified");
    return;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["outside_pauses_ms"] = static_cast<double>(outside_total_ms) / n;
  state.counters["transfer_ms"] = transfer_total_ms / n;
  state.counters["pauses_ms"] = static_cast<double>(paused_total_ms) / n;
  state.counters["peak_rss_kib"] = static_cast<double>(rss_after);
  state.counters["rss_growth_kib"] = static_cast<double>(rss_after - rss_before);
  state.SetBytesProcessed(static_cast<int64_t>(kvr::kMaxImageSize) * state.iterations());
  std::printf(
      "firmware upload 2 MiB to %s: %.1f ms outside the fixed pauses (raw transfer %.1f ms; +%.0f "
      "ms of pauses), peak RSS %ld KiB (%ld KiB before the first upload)\n",
      kAddress, static_cast<double>(outside_total_ms) / n, transfer_total_ms / n,
      static_cast<double>(paused_total_ms) / n, rss_after, rss_before);
}
BENCHMARK(BM_FirmwareUpload2MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The simulator comes from the build unless the caller names another.
  if (std::getenv("KVR_SIM") == nullptr) ::setenv("KVR_SIM", KVR_SIM_DEFAULT, 0);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
