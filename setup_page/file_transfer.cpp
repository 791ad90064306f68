#include "setup_page/file_transfer.h"

#include <string>

#include "runtime/form1_controls.h"
#include "setup_page/editor_texts.h"

namespace kvr {

int64_t TransferGaugeMax(size_t length) {
  return static_cast<int64_t>(length >= kRawChunkSize ? length - kRawChunkSize : length);
}

void StartTransferGauge(FormView& view, size_t length) {
  view.SetGaugePos(form1::kGauge, 0);
  view.SetGaugeMax(form1::kGauge, TransferGaugeMax(length));
  view.SetGaugeColor(form1::kGauge, kRed);
}

void WriteDeviceFile(SetupContext& ctx, std::string_view path, ByteView content) {
  TransferHold hold(ctx.state);
  // From the header to the data no other program of ours may connect to the device.
  const SetupExchange::DeviceHold device(ctx.exchange);
  if (!device.held()) throw TransferError(std::string(kDeviceBusyText));
  ctx.view.SetPanelText(form1::kStatusBar2, 0,
                        std::string(editor_text::kStatusSendFileName) + std::string(path));
  const auto progress = [&ctx](size_t offset, size_t chunk) {
    ctx.view.SetGaugePos(form1::kGauge, static_cast<int64_t>(offset + chunk));
    if (offset % kRepaintEvery == 0) ctx.view.Repaint();
  };
  for (const OperationStep& step : PlanFileWrite(path, content, ctx.pauses)) {
    ctx.exchange.RunStep(step, progress);
    if (step.kind == OperationStep::Kind::kSend) {
      // The header is out: the gauge and the status bar announce the data during the pause.
      StartTransferGauge(ctx.view, content.size());
      ctx.view.SetPanelText(
          form1::kStatusBar2, 0,
          std::string(editor_text::kStatusTransferLength) + std::to_string(content.size()));
    }
  }
}

}  // namespace kvr
