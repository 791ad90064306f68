#include "setup_page/firmware_update.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "protocol/config_files.h"
#include "protocol/text.h"
#include "runtime/form1_controls.h"
#include "setup_page/editor_texts.h"
#include "setup_page/file_transfer.h"

namespace kvr {
namespace {

namespace et = editor_text;

void ShowUnreadable(SetupContext& ctx, const std::string& path) {
  ctx.dialogs.MessageBox(
      std::string(et::kFirmwareUnreadable) + path + std::string(et::kFirmwareUnreadableTail),
      std::string(et::kErrorTitle), Buttons::kOk, Icon::kError);
}

std::filesystem::path PathFromUtf8(const std::string& utf8) {
  // The dialog answers UTF-8; through u8string the path means the same file on every system.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The image the user chooses, read whole; nothing, with `why` set, when there is none to send
// (the dialog was cancelled, or the file is unreadable, too large or empty: the page said so).
std::optional<Bytes> ReadChosenImage(SetupContext& ctx, FirmwareResult* why) {
  const std::optional<std::string> chosen =
      ctx.dialogs.OpenFile(std::string(et::kFirmwareFilter), std::string(et::kFirmwareDefaultExt));
  if (!chosen) {
    *why = FirmwareResult::kCancelled;
    return std::nullopt;
  }

  const std::filesystem::path path = PathFromUtf8(*chosen);
  std::error_code ec;
  // A directory or a device opens on some systems but gives no image.
  if (!std::filesystem::is_regular_file(path, ec)) {
    ShowUnreadable(ctx, *chosen);
    *why = FirmwareResult::kUnreadable;
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ShowUnreadable(ctx, *chosen);
    *why = FirmwareResult::kUnreadable;
    return std::nullopt;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (!file || end < 0) {
    ShowUnreadable(ctx, *chosen);
    *why = FirmwareResult::kUnreadable;
    return std::nullopt;
  }
  const auto length = static_cast<size_t>(end);
  ctx.view.SetPanelText(form1::kStatusBar2, 0,
                        std::string(et::kStatusImageLength) + std::to_string(length));
  // Checked before anything is read so that a wrong pick never fills memory.
  if (length > kMaxImageSize) {
    ctx.view.SetPanelText(form1::kStatusBar2, 0, et::kStatusImageTooLarge);
    *why = FirmwareResult::kTooLarge;
    return std::nullopt;
  }
  // An empty image would be "verified" with checksum 0 and the device rebooted without firmware.
  if (length == 0) {
    ctx.dialogs.MessageBox(
        std::string(et::kFirmwareEmpty) + *chosen + std::string(et::kFirmwareUnreadableTail),
        std::string(et::kErrorTitle), Buttons::kOk, Icon::kError);
    *why = FirmwareResult::kEmpty;
    return std::nullopt;
  }
  Bytes image(length);
  file.seekg(0, std::ios::beg);
  if (!file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(length))) {
    ShowUnreadable(ctx, *chosen);
    *why = FirmwareResult::kUnreadable;
    return std::nullopt;
  }
  return image;
}

}  // namespace

FirmwareResult SendFirmwareImage(SetupContext& ctx) {
  FirmwareResult why = FirmwareResult::kCancelled;
  std::optional<Bytes> read = ReadChosenImage(ctx, &why);
  if (!read) return why;
  // The plan carries the image as it was read, not a copy of it.
  const auto shared = std::make_shared<const Bytes>(std::move(*read));
  const Bytes& image = *shared;
  const size_t length = image.size();

  TransferHold hold(ctx.state);
  // From the header to the verify reply no other program of ours may connect to the device.
  const SetupExchange::DeviceHold device(ctx.exchange);
  if (!device.held()) throw TransferError(std::string(kDeviceBusyText));
  ctx.state.ImageChecksum = ImageSum(image);
  const auto checksum32 = static_cast<uint32_t>(ctx.state.ImageChecksum & 0xFFFFFFFFu);
  ctx.view.SetPanelText(form1::kStatusBar2, 0,
                        std::string(et::kStatusImageChecksum) + Hex8(checksum32));

  const auto progress = [&ctx](size_t offset, size_t /*chunk*/) {
    ctx.view.SetGaugePos(form1::kGauge, static_cast<int64_t>(offset));
    if (offset % kRepaintEvery == 0) ctx.view.Repaint();
  };
  for (const OperationStep& step : PlanFirmwareUpdate(shared, ctx.state.KnownModel, ctx.pauses)) {
    // The verify reply's decoding tells how the update ended; without a reply it stays kNoReply.
    if (step.kind == OperationStep::Kind::kRequest) ctx.state.LastVerify = VerifyOutcome::kNoReply;
    ctx.exchange.RunStep(step, progress);
    if (step.kind == OperationStep::Kind::kSend) StartTransferGauge(ctx.view, length);
  }
  switch (ctx.state.LastVerify) {
    case VerifyOutcome::kMatch:
      return FirmwareResult::kVerified;
    case VerifyOutcome::kMismatch:
      return FirmwareResult::kVerifyFailed;
    case VerifyOutcome::kRefused:
      return FirmwareResult::kVerifyRefused;
    case VerifyOutcome::kOffTopic:
      return FirmwareResult::kVerifyOffTopic;
    case VerifyOutcome::kInvalid:
      return FirmwareResult::kVerifyInvalid;
    case VerifyOutcome::kNoReply:
      break;
  }
  return FirmwareResult::kNoVerifyReply;
}

}  // namespace kvr
