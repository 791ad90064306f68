#pragma once
// One simulated device on one IPv4 address: a single-threaded poll loop that accepts connections,
// reads requests and raw transfers, answers with the faults asked for, writes the journal and
// reboots (listener closed for a while) when told to.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/flash_store.h"
#include "sim/sim_device.h"
#include "sim/sim_net.h"
#include "sim/sim_options.h"

namespace kvr::sim {

class SimServer {
 public:
  SimServer(SimOptions options, std::ostream& out);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Opens the flash, powers the device on and listens. On failure `error` says why.
  bool Start(std::string* error);
  // Serves until `stop` becomes non-zero (set from a signal handler).
  void Run(const volatile std::sig_atomic_t& stop);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection;

  bool Listen(std::string* error);
  void CloseListener();
  void AcceptAll(Clock::time_point now);
  // Out of descriptors: closes the oldest connection that has been quiet for a second or has not
  // made a whole request in a second; false when there is none.
  bool MakeRoomForConnection(Clock::time_point now);
  void PauseAccepting(Clock::time_point now);
  // Drops the transfers that stalled longest until `bytes` more fit in the transfer budget.
  bool MakeRoomForTransfer(const Connection& keeper, size_t bytes, Clock::time_point now);
  void Read(Connection& c, Clock::time_point now);
  void Keep(Connection& c, ByteView data, Clock::time_point now);
  void Begin(Connection& c, Clock::time_point now);
  void CheckRequest(Connection& c, Clock::time_point now);
  void CompleteRequest(Connection& c, size_t length, Clock::time_point now);
  void StartReply(Connection& c, Clock::time_point now);
  void Flush(Connection& c, Clock::time_point now);
  void FinishRaw(Connection& c);
  void Journal(Connection& c, ByteView bytes, std::string_view note);
  void Close(Connection& c, Clock::time_point now);
  void RunTimers(Clock::time_point now);
  void BeginReboot(Clock::time_point now);
  int PollTimeoutMs(Clock::time_point now) const;

  SimOptions options_;
  std::ostream& out_;
  FlashStore flash_;
  SimDevice device_;
  net::Socket listener_ = net::kNoSocket;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::optional<Clock::time_point> reboot_at_;  // a reboot is due
  std::optional<Clock::time_point> back_at_;    // rebooting until then
  uint64_t accepted_ = 0;
  std::optional<uint64_t> upload_header_seq_;  // connection that announced the pending upload
  size_t open_connections_ = 0;
  size_t max_connections_ = SIZE_MAX;  // from the descriptor limit, less a reserve
  std::optional<Clock::time_point> accept_paused_until_;  // out of descriptors: listener not polled
  bool paused_reported_ = false;
  size_t transfer_bytes_ = 0;  // bytes of raw transfers held, over all connections
};

}  // namespace kvr::sim
