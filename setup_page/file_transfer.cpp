#include "setup_page/file_transfer.h"

#include <algorithm>
#include <string>

#include "runtime/form1_controls.h"
#include "setup_page/editor_texts.h"

namespace kvr {

int64_t TransferGaugeMax(size_t length) {
  // A length below one chunk is kept, as the unsigned subtraction would wrap; exactly one chunk
  // gives 0.
  return static_cast<int64_t>(length >= kRawChunkSize ? length - kRawChunkSize : length);
}

void StartTransferGauge(FormView& view, size_t length) {
  view.SetGaugePos(form1::kGauge, 0);
  view.SetGaugeMax(form1::kGauge, TransferGaugeMax(length));
  view.SetGaugeColor(form1::kGauge, kRed);
}

namespace {

// One file's steps, its header first and its data last, with the page's texts and gauge.
void RunFileWrite(SetupContext& ctx, std::span<const OperationStep> steps) {
  TransferHold hold(ctx.state);
  // From the header to the data no other program of ours may connect to the device.
  const SetupExchange::DeviceHold device(ctx.exchange);
  if (!device.held()) throw TransferError(std::string(kDeviceBusyText));
  const size_t length = steps.back().data().size();
  ctx.view.SetPanelText(form1::kStatusBar2, 0,
                        std::string(editor_text::kStatusSendFileName) + StepPath(steps.front()));
  const auto progress = [&ctx](size_t offset, size_t chunk) {
    ctx.view.SetGaugePos(form1::kGauge, static_cast<int64_t>(offset + chunk));
    if (offset % kRepaintEvery == 0) ctx.view.Repaint();
  };
  for (const OperationStep& step : steps) {
    ctx.exchange.RunStep(step, progress);
    if (step.kind == OperationStep::Kind::kSend) {
      // The header is out: the gauge and the status bar announce the data during the pause.
      StartTransferGauge(ctx.view, length);
      ctx.view.SetPanelText(
          form1::kStatusBar2, 0,
          std::string(editor_text::kStatusTransferLength) + std::to_string(length));
    }
  }
}

// The steps of the file write that starts at `first`: up to and including its data.
size_t FileWriteEnd(const OperationPlan& plan, size_t first) {
  size_t end = first + 1;
  while (end < plan.size() && plan[end].kind != OperationStep::Kind::kRaw) ++end;
  return std::min(end + 1, plan.size());
}

}  // namespace

void WriteDeviceFile(SetupContext& ctx, std::string_view path, ByteView content) {
  const OperationPlan plan = PlanFileWrite(path, content, ctx.pauses);
  RunFileWrite(ctx, plan);
}

void RunOperationPlan(SetupContext& ctx, const OperationPlan& plan,
                      const std::function<void(std::string_view path)>& written) {
  for (size_t i = 0; i < plan.size();) {
    const OperationStep& step = plan[i];
    if (step.kind == OperationStep::Kind::kSend && StepCommand(step) == CMD_WRITE_FILE) {
      const size_t end = FileWriteEnd(plan, i);
      RunFileWrite(ctx, std::span<const OperationStep>(plan).subspan(i, end - i));
      if (written) written(StepPath(step));
      i = end;
      continue;
    }
    ctx.exchange.RunStep(step);
    ++i;
  }
}

}  // namespace kvr
