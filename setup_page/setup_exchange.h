#pragma once
// How the setup page talks to its device: one short TCP connection per request, the guard flag,
// the reply wait, raw transfers, and the command senders built on them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/operations.h"
#include "protocol/replies.h"
#include "runtime/debug_log.h"
#include "runtime/dialogs.h"
#include "runtime/event_loop.h"
#include "runtime/form_view.h"
#include "runtime/session_state.h"
#include "runtime/shared_device_lock.h"
#include "runtime/tcp_client.h"
#include "setup_page/setup_page_state.h"

namespace kvr {

// A failed connection or send on a data connection. It ends the whole user action that caused it;
// the handler boundary shows its description in the standard error box.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kConnectTimeoutMs = 4000;
inline constexpr int kSetupReadTimeoutMs = 100;
inline constexpr int kRelinkAfterTimeoutMs = 200;
// After the first bytes of a reply, the rest is waited for this long at most.
inline constexpr int kWholeReplyWaitMs = 1000;

class SetupExchange {
 public:
  // `device_locks` (optional): the devices' locks shared with our other programs; the page holds
  // its device's lock for each connection and for each transfer from its header to its data.
  SetupExchange(SessionState& session, SetupPageState& state, EventLoop& loop, TcpClient& tcp,
                Dialogs& dialogs, FormView& view, DebugLog& log,
                SharedDeviceLocks* device_locks = nullptr);

  // Holds the page's device (TargetIp) for its lifetime, as far as the others go: a program of
  // ours, the scanner window included, that wants the device finds it busy. Nested holds share the
  // outermost one. Never waits: `held()` is false when another holds the device, and the request
  // is then dropped or refused as one is while the page's client is busy.
  class DeviceHold {
   public:
    explicit DeviceHold(SetupExchange& exchange);
    ~DeviceHold();
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;
    bool held() const { return held_; }

   private:
    SetupExchange& exchange_;
    bool held_ = false;
  };

  // Receives each reply (its bytes, at most the 512-byte reply buffer) after the connection closed.
  void SetReplyHandler(std::function<void(ByteView reply)> decode) { decode_ = std::move(decode); }
  // Starts the page's one-shot link timer with the given interval.
  void SetRelinkScheduler(std::function<void(int ms)> schedule) { relink_ = std::move(schedule); }

  // Request with reply: sends `frame` to TargetIp, waits for the reply and hands it on.
  void ExchangeFrame(const Bytes& frame);
  // Request without reply.
  void SendFrame(const Bytes& frame);
  // Whether the device takes a TCP connection on its port within `timeout_ms` (the connection is
  // closed at once, nothing is sent). Empty when the page's client is busy with an exchange.
  std::optional<bool> AcceptsConnection(int timeout_ms);
  // Raw transfer on a new connection in chunks of at most 1024 bytes. `progress(offset, chunk)`
  // runs after each chunk is sent. Throws TransferError when the connection cannot be made or a
  // send fails (the connection is closed first).
  void SendRaw(ByteView data, const std::function<void(size_t offset, size_t chunk)>& progress);

  // Command senders. Each does nothing while ConnectionOpen is true; those marked "reachable" also
  // do nothing unless DeviceReachable is true.
  void SendLink();                         // reachable
  void SendLocate();                       // reachable
  void SendReboot();                       // reachable
  void SendResetDefault(uint8_t mode);     // reachable
  void SendWifiMode(bool access_point);    // reachable
  void SendWebKey(std::string_view key8);  // reachable; key as 8-bit bytes
  void SendVerifyImage();                  // low 32 bits of ImageChecksum
  void SendDeleteFile(std::string_view path);
  void SendFileHeader(uint8_t command, std::string_view path, uint32_t data_length,
                      uint32_t checksum, size_t frame_length);
  // Runs one step of an operation plan: a frame without reply as a file header is sent, raw data
  // goes out as SendRaw sends it (`progress` as there), a request is sent and its reply decoded
  // as the command of its frame wants (a delete shows its path first, as SendDeleteFile), a pause
  // sleeps on the page's loop. Other texts that go with a step are the caller's.
  void RunStep(const OperationStep& step,
               const std::function<void(size_t offset, size_t chunk)>& progress = {});
  // Sends again the request of PendingCommand (locate, link, verify, reboot), within the bound on
  // consecutive refusals.
  void RetryPending();

 private:
  SessionState& session_;
  SetupPageState& state_;
  EventLoop& loop_;
  TcpClient& tcp_;
  Dialogs& dialogs_;
  FormView& view_;
  DebugLog& log_;
  std::function<void(ByteView)> decode_;
  std::function<void(int)> relink_;
  int consecutive_retries_ = 0;
  // Command of the current run of refusals.
  uint8_t retry_command_ = 0;
  // A sender runs on behalf of RetryPending (it does not end the run of refusals).
  bool resending_ = false;
  // The reply being decoded was answered with a re-send.
  bool resent_ = false;
  // An operation holds the client from its connection attempt to its close.
  bool holding_ = false;
  SharedDeviceLocks* device_locks_;
  std::unique_ptr<SharedDeviceLock> device_lock_;  // while DeviceHolds are open
  int device_holds_ = 0;

  // Opens the connection for an operation; false (quietly closed) when it cannot be made.
  bool OpenConnection(std::string* error);
  void CloseConnection();
  void ShowReadFailure(const std::string& error);
  // Common start of every sender: false when the request must be dropped.
  bool MayRequest(bool needs_reachable) const;
  void StartRequest(uint8_t command);
  // A header frame: sent on a connection of its own, no reply awaited.
  void SendHeader(const Bytes& frame);
};

}  // namespace kvr
