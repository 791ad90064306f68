/*
 * Sends a file as a header with size and checksum, then as raw content, and shows the progress in
 * the page's status bar and gauge.
 */
#include "setup_page/file_transfer.h"

#include <string>

#include "setup_page/editor_texts.h"

namespace kvr {

int64_t TransferGaugeMax(size_t length) {
  // A length below one chunk is kept, as the unsigned subtraction would wrap; exactly one chunk
  // gives 0.
  return static_cast<int64_t>(length >= kRawChunkSize ? length - kRawChunkSize : length);
}

void StartTransferGauge(FormView& view, size_t length) {
  view.SetGaugePos(editor_text::kGauge, 0);
  view.SetGaugeMax(editor_text::kGauge, TransferGaugeMax(length));
  view.SetGaugeColor(editor_text::kGauge, kRed);
}

void WriteDeviceFile(SetupContext& ctx, std::string_view path, ByteView content) {
  // Held until return, and released too when SendRaw throws.
  TransferHold hold(ctx.state);
  const uint32_t checksum = FileChecksum(content);
  ctx.view.SetPanelText(editor_text::kStatusBar, 0,
                        std::string(editor_text::kStatusSendFileName) + std::string(path));
  ctx.exchange.SendFileHeader(CMD_WRITE_FILE, path, static_cast<uint32_t>(content.size()), checksum,
                              kConfigHeaderLength);
  StartTransferGauge(ctx.view, content.size());
  ctx.view.SetPanelText(
      editor_text::kStatusBar, 0,
      std::string(editor_text::kStatusTransferLength) + std::to_string(content.size()));
  // The device needs the pause to open the file named by the header before the data comes.
  ctx.loop.SleepMs(kFileWritePauseMs);
  ctx.exchange.SendRaw(content, [&ctx](size_t offset, size_t chunk) {
    ctx.view.SetGaugePos(editor_text::kGauge, static_cast<int64_t>(offset + chunk));
    // True for the first chunk, at offset 0, and then at offsets 65536, 131072 and so on.
    if (offset % kRepaintEvery == 0) ctx.view.Repaint();
  });
}

}  // namespace kvr
