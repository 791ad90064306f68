#pragma once
// Writing a configuration file into the device's flash: a header frame, a pause, then the content
// unframed on a second connection. Also the hold that keeps two transfers from interleaving.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/operations.h"
#include "setup_page/setup_context.h"

namespace kvr {

// Marks the page as busy with a transfer for its lifetime. Nested holds keep the page busy until
// the outermost one ends; an exception unwinding through it releases it all the same.
class TransferHold {
 public:
  explicit TransferHold(SetupPageState& state)
      : state_(state), previous_(state.TransferInProgress) {
    state_.TransferInProgress = true;
  }
  ~TransferHold() { state_.TransferInProgress = previous_; }
  TransferHold(const TransferHold&) = delete;
  TransferHold& operator=(const TransferHold&) = delete;

 private:
  SetupPageState& state_;
  bool previous_;
};

// The window is repainted every 64 chunks while a transfer holds the thread.
inline constexpr size_t kRepaintEvery = 65536;

// Gauge maximum for a transfer of `length` bytes: the gauge reads full one chunk early.
int64_t TransferGaugeMax(size_t length);
// Resets the gauge to 0, red, with the maximum for `length`.
void StartTransferGauge(FormView& view, size_t length);

// Sends `content` as the device file `path`. Throws TransferError when the data connection fails;
// the header's own connection failing is not reported (the device then ignores the data).
void WriteDeviceFile(SetupContext& ctx, std::string_view path, ByteView content);

// Runs an operation plan step by step: each file write (header, pause, data) as WriteDeviceFile
// writes one, then `written(path)`; a delete as SendDeleteFile sends it; any other request through
// the page's exchange; pauses on the page's loop. Throws as WriteDeviceFile does, which ends the
// plan where it is.
void RunOperationPlan(SetupContext& ctx, const OperationPlan& plan,
                      const std::function<void(std::string_view path)>& written = {});

}  // namespace kvr
