// The simulator's request handling takes whatever a peer sends: requests framed as the server
// frames them, uploads announced by a header and the bytes that follow, reboots that read the
// flash files back. Nothing reads out of bounds, every reply is a reply, every journal note is one
// line of plain text, and no path from the network leaves the flash directory.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "protocol/frame.h"
#include "protocol/link_reply.h"
#include "sim/flash_store.h"
#include "sim/sim_device.h"
#include "sim/sim_options.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool PlainLine(const std::string& note) {
  return std::none_of(note.begin(), note.end(), [](char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte < 0x20 || byte > 0x7E;
  });
}

// A flash directory of its own inside a folder of its own, emptied before every input, so that
// one input's files never change the next one's outcome; removed when the process ends. The path
// is never destroyed: the removal at exit must still find it, whatever order statics end in.
const std::filesystem::path& Base() {
  static const std::filesystem::path* const base = [] {
    // A name nobody else has: made here, not found.
    std::random_device random;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto* name = new std::filesystem::path(
        std::filesystem::temp_directory_path() /
        ("kvr-sim-fuzz-" + std::to_string(stamp) + "-" + std::to_string(random())));
    Require(std::filesystem::create_directory(*name));
    return name;
  }();
  static const bool removal_registered = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove_all(*base, ec);
           }) == 0;
  }();
  (void)removal_registered;
  return *base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path flash_dir = Base() / "flash";
  std::error_code ec;
  std::filesystem::remove_all(flash_dir, ec);

  kvr::sim::SimOptions options;
  options.address = "127.0.0.2";
  options.flash_dir = flash_dir.string();
  options.faults.nak_count = size > 0 ? data[0] % 3 : 0;
  kvr::sim::FlashStore flash(options.flash_dir);
  Require(flash.Ok());
  kvr::sim::SimDevice device(options, flash);
  device.PowerOn();

  kvr::ByteView rest(data, size);
  if (!rest.empty()) rest = rest.subspan(1);
  for (int connections = 0; !rest.empty() && connections < 64; ++connections) {
    if (auto upload = device.TakePendingUpload()) {
      // The next connection carries the file: two bytes of length (big-endian), then its bytes.
      if (rest.size() < 2) break;
      const size_t n = std::min<size_t>(size_t{rest[0]} << 8 | rest[1], rest.size() - 2);
      const kvr::ByteView bytes = rest.subspan(2, n);
      rest = rest.subspan(2 + n);
      const std::string note = device.FinishUpload(*upload, kvr::Bytes(bytes.begin(), bytes.end()));
      Require(PlainLine(note));
      continue;
    }
    // A request, as long as the server takes it to be.
    const kvr::sim::RequestLength need = kvr::sim::ExpectedRequestLength(rest);
    if (need.bad_magic) {
      rest = rest.subspan(1);  // the server closes such a connection
      continue;
    }
    Require(need.minimum <= need.full && need.minimum >= 5);
    if (rest.size() < need.minimum) break;
    const size_t length = std::min(need.full, rest.size());
    const kvr::ByteView frame = rest.first(length);
    rest = rest.subspan(length);
    const kvr::sim::RequestOutcome outcome = device.HandleRequest(frame);
    Require(PlainLine(outcome.note));
    if (!outcome.reply.empty()) {
      Require(outcome.reply.size() >= 6 && kvr::HasFrameMagic(outcome.reply));
      Require(outcome.reply[4] == frame[4]);
    }
    if (outcome.after == kvr::sim::AfterReply::kReboot) device.Reboot();
  }

  // Whatever was written stayed inside the flash directory.
  for (const auto& entry : std::filesystem::directory_iterator(Base())) {
    Require(entry.path().filename() == "flash");
  }
  return 0;
}
