#include "setup_page/setup_exchange.h"

#include <algorithm>
#include <optional>
#include <string>

#include "protocol/link_reply.h"
#include "protocol/text.h"
#include "runtime/form1_controls.h"
#include "setup_page/session_texts.h"

namespace kvr {

namespace {
// Replies are taken into a buffer of this size; a longer reply is cut (no reader goes past byte
// 195 of a reply).
constexpr size_t kReplyBufferSize = 512;
// Consecutive refusals of one command after which it is no longer re-sent.
constexpr int kMaxConsecutiveRefusals = 3;
}  // namespace

SetupExchange::SetupExchange(SessionState& session, SetupPageState& state, EventLoop& loop,
                             TcpClient& tcp, Dialogs& dialogs, FormView& view, DebugLog& log,
                             SharedDeviceLocks* device_locks)
    : session_(session),
      state_(state),
      loop_(loop),
      tcp_(tcp),
      dialogs_(dialogs),
      view_(view),
      log_(log),
      device_locks_(device_locks) {
  tcp_.SetConnectedHandler([this] { state_.ConnectionOpen = true; });
  // A peer that closes its side mid-exchange must not open the guard while the operation still
  // holds the client; the operation clears the guard itself when it closes.
  tcp_.SetDisconnectedHandler([this] {
    if (!holding_) state_.ConnectionOpen = false;
  });
}

SetupExchange::DeviceHold::DeviceHold(SetupExchange& exchange) : exchange_(exchange) {
  if (exchange_.device_holds_ == 0 && exchange_.device_locks_) {
    const auto address = ParseIpv4(exchange_.session_.TargetIp);
    if (!address) return;
    exchange_.device_lock_ = exchange_.device_locks_->TryLock(*address, nullptr);
    if (!exchange_.device_lock_) return;
  }
  ++exchange_.device_holds_;
  held_ = true;
}

SetupExchange::DeviceHold::~DeviceHold() {
  if (!held_) return;
  if (--exchange_.device_holds_ == 0) exchange_.device_lock_.reset();
}

bool SetupExchange::OpenConnection(std::string* error) {
  state_.ConnectionOpen = true;
  holding_ = true;
  if (tcp_.Connect(session_.TargetIp, DevicePort, kConnectTimeoutMs, error)) return true;
  if (tcp_.IsConnected()) {
    tcp_.ClearInput();
    tcp_.Disconnect();
  }
  holding_ = false;
  state_.ConnectionOpen = false;
  return false;
}

void SetupExchange::CloseConnection() {
  tcp_.Disconnect();
  holding_ = false;
  state_.ConnectionOpen = false;
}

void SetupExchange::ExchangeFrame(const Bytes& frame) {
  if (state_.ConnectionOpen) return;
  // Held for the connection only: not while a box is open or the reply is decoded.
  std::optional<DeviceHold> device;
  device.emplace(*this);
  if (!device->held()) return;
  std::string error;
  if (!OpenConnection(&error)) return;  // refused or not made in time: quietly

  Bytes request = frame;
  std::copy_n(FrameMagic.begin(), std::min(FrameMagic.size(), request.size()), request.begin());
  if (!tcp_.Write(request.data(), request.size(), &error)) {
    CloseConnection();
    device.reset();
    dialogs_.MessageBox(error, std::string(session_text::kWriteErrorTitle), Buttons::kOk,
                        Icon::kNone);
    return;
  }

  bool arrived = false;
  Bytes received;
  int64_t first_bytes_at = 0;
  for (int poll = 0; poll < kReplyPolls && !arrived; ++poll) {
    if (!tcp_.InputBufferIsEmpty()) {
      arrived = true;
      first_bytes_at = loop_.NowMs();
      break;
    }
    const int64_t poll_start = loop_.NowMs();
    tcp_.CheckForDataOnSource(kReplyPollMs);
    // A wait that ends early with nothing to read means the device may have closed its side
    // without answering: that is a read failure, not a reason to keep polling.
    if (loop_.NowMs() - poll_start < kReplyPollMs && tcp_.InputBufferIsEmpty()) {
      if (!tcp_.ReadAvailable(0, &received, &error)) {
        CloseConnection();
        device.reset();
        ShowReadFailure(error);
        return;
      }
      arrived = !received.empty();
      first_bytes_at = loop_.NowMs();
    }
  }
  // Bytes that came in during the last poll are not looked at: that is a time-out.
  if (!arrived) {
    log_.Append(session_text::kRxTimeoutLog);
    tcp_.ClearInput();
    CloseConnection();
    device.reset();
    // A closed page links no more, whatever was in flight when it closed.
    if (state_.DeviceReachable && !state_.PageClosed && relink_) relink_(kRelinkAfterTimeoutMs);
    return;
  }

  Bytes more;
  bool read_ok = tcp_.ReadAvailable(kSetupReadTimeoutMs, &more, &error);
  received.insert(received.end(), more.begin(), more.end());
  // A reply can reach us in pieces: the rest is waited for until the reply is whole, the device
  // closes its side or the deadline passes. A reply still short then is handed on as it is.
  const uint8_t awaited = state_.PendingCommand;
  auto is_whole = [&received, awaited] { return IsWholeReply(awaited, received); };
  const int64_t deadline = first_bytes_at + kWholeReplyWaitMs;
  while (read_ok && !is_whole() && loop_.NowMs() < deadline) {
    tcp_.CheckForDataOnSource(static_cast<int>(deadline - loop_.NowMs()));
    more.clear();
    read_ok = tcp_.ReadAvailable(0, &more, &error);
    received.insert(received.end(), more.begin(), more.end());
  }
  CloseConnection();
  device.reset();
  // Bytes that arrived before the device closed its side are its reply.
  if (!read_ok && received.empty()) {
    ShowReadFailure(error);
    return;
  }
  log_.Append(std::string(session_text::kRxSizeLog) + std::to_string(received.size()));
  if (received.empty()) return;
  if (received.size() > kReplyBufferSize) received.resize(kReplyBufferSize);

  const bool outer_resent = resent_;
  resent_ = false;
  if (decode_) decode_(ByteView(received));
  // A reply that was not answered with a re-send ends the run of refusals.
  if (!resent_) consecutive_retries_ = 0;
  resent_ = outer_resent;
}

void SetupExchange::ShowReadFailure(const std::string& error) {
  dialogs_.MessageBox(error, std::string(session_text::kReadErrorTitle), Buttons::kOk, Icon::kNone);
}

void SetupExchange::SendFrame(const Bytes& frame) {
  if (state_.ConnectionOpen) return;
  const DeviceHold device(*this);
  if (!device.held()) return;
  std::string error;
  if (!OpenConnection(&error)) return;
  Bytes request = frame;
  std::copy_n(FrameMagic.begin(), std::min(FrameMagic.size(), request.size()), request.begin());
  const bool ok = tcp_.Write(request.data(), request.size(), &error);
  CloseConnection();
  if (!ok) throw TransferError(error);
}

std::optional<bool> SetupExchange::AcceptsConnection(int timeout_ms) {
  if (state_.ConnectionOpen) return std::nullopt;
  const DeviceHold device(*this);
  if (!device.held()) return std::nullopt;
  state_.ConnectionOpen = true;
  holding_ = true;
  std::string error;
  const bool accepted = tcp_.Connect(session_.TargetIp, DevicePort, timeout_ms, &error);
  if (accepted || tcp_.IsConnected()) tcp_.Disconnect();
  holding_ = false;
  state_.ConnectionOpen = false;
  return accepted;
}

void SetupExchange::SendRaw(ByteView data,
                            const std::function<void(size_t offset, size_t chunk)>& progress) {
  if (state_.ConnectionOpen) throw TransferError(std::string(session_text::kAlreadyConnected));
  const DeviceHold device(*this);
  if (!device.held()) throw TransferError(std::string(session_text::kAlreadyConnected));
  std::string error;
  if (!OpenConnection(&error)) throw TransferError(error);
  size_t offset = 0;
  for (size_t chunk : RawChunkSizes(data.size())) {
    if (!tcp_.Write(data.data() + offset, chunk, &error)) {
      CloseConnection();
      throw TransferError(error);
    }
    if (progress) progress(offset, chunk);
    offset += chunk;
  }
  CloseConnection();
}

bool SetupExchange::MayRequest(bool needs_reachable) const {
  if (state_.ConnectionOpen) return false;
  return !needs_reachable || state_.DeviceReachable;
}

void SetupExchange::StartRequest(uint8_t command) {
  // A request the user (or a timer) asks for ends any run of refusals.
  if (!resending_) consecutive_retries_ = 0;
  state_.PendingCommand = command;
  state_.LastOutcome = ReplyOutcome::kNone;
}

void SetupExchange::SendLink() {
  if (!MayRequest(true)) return;
  StartRequest(CMD_LINK);
  ExchangeFrame(BuildLink());
}

void SetupExchange::SendLocate() {
  if (!MayRequest(true)) return;
  StartRequest(CMD_LOCATE);
  ExchangeFrame(BuildLocate());
}

void SetupExchange::SendReboot() {
  if (!MayRequest(true)) return;
  StartRequest(CMD_REBOOT);
  ExchangeFrame(BuildReboot());
}

void SetupExchange::SendResetDefault(uint8_t mode) {
  if (!MayRequest(true)) return;
  StartRequest(CMD_RESET_DEFAULT);
  ExchangeFrame(BuildResetDefault(mode));
}

void SetupExchange::SendWifiMode(bool access_point) {
  if (!MayRequest(true)) return;
  StartRequest(CMD_SET_WIFI_MODE);
  ExchangeFrame(BuildSetWifiMode(access_point ? kWifiModeAccessPoint : kWifiModeStation));
}

void SetupExchange::SendWebKey(std::string_view key8) {
  if (!MayRequest(true)) return;
  StartRequest(CMD_SET_WEB_KEY);
  ExchangeFrame(
      BuildSetWebKey(ByteView(reinterpret_cast<const uint8_t*>(key8.data()), key8.size())));
}

void SetupExchange::SendVerifyImage() {
  if (!MayRequest(false)) return;
  StartRequest(CMD_VERIFY_IMAGE);
  ExchangeFrame(BuildVerifyImage(static_cast<uint32_t>(state_.ImageChecksum & 0xFFFFFFFFu)));
}

void SetupExchange::SendDeleteFile(std::string_view path) {
  RunStep(PlanFileDelete(path).front());
}

void SetupExchange::SendFileHeader(uint8_t command, std::string_view path, uint32_t data_length,
                                   uint32_t checksum, size_t frame_length) {
  SendHeader(BuildFileHeader(command, path, data_length, checksum, frame_length));
}

void SetupExchange::SendHeader(const Bytes& frame) {
  if (!MayRequest(false)) return;
  StartRequest(0);
  SendFrame(frame);
}

void SetupExchange::RunStep(const OperationStep& step,
                            const std::function<void(size_t offset, size_t chunk)>& progress) {
  switch (step.kind) {
    case OperationStep::Kind::kSend:
      SendHeader(step.bytes);
      break;
    case OperationStep::Kind::kRaw:
      SendRaw(step.data(), progress);
      break;
    case OperationStep::Kind::kRequest:
      if (!MayRequest(false)) return;
      if (StepCommand(step) == CMD_DELETE_FILE) {
        view_.SetPanelText(form1::kStatusBar2, 0,
                           std::string(session_text::kDeleteFilePanel) + StepPath(step));
      }
      // The reply is waited for and decoded by the command the frame carries after its magic.
      StartRequest(StepCommand(step));
      ExchangeFrame(step.bytes);
      break;
    case OperationStep::Kind::kPause:
      loop_.SleepMs(step.pause_ms);
      break;
  }
}

void SetupExchange::RetryPending() {
  // A reply that arrives after the page closed is not asked for again.
  if (state_.PageClosed) return;
  const uint8_t command = state_.PendingCommand;
  if (command != CMD_LOCATE && command != CMD_LINK && command != CMD_VERIFY_IMAGE &&
      command != CMD_REBOOT) {
    return;
  }
  resent_ = true;
  if (command != retry_command_) {
    retry_command_ = command;
    consecutive_retries_ = 0;
  }
  if (++consecutive_retries_ >= kMaxConsecutiveRefusals) {
    // A device that keeps refusing would otherwise be asked again for ever.
    consecutive_retries_ = 0;
    state_.PendingCommand = 0;
    view_.SetPanelText(form1::kStatusBar2, 0, session_text::kRetryStopped);
    return;
  }
  const bool outer = resending_;
  resending_ = true;
  switch (command) {
    case CMD_LOCATE:
      SendLocate();
      break;
    case CMD_LINK:
      SendLink();
      break;
    case CMD_VERIFY_IMAGE:
      SendVerifyImage();
      break;
    default:
      SendReboot();
      break;
  }
  resending_ = outer;
}

}  // namespace kvr
