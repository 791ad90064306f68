#pragma once
// The neighbour sweep on a raw link-layer socket (root or CAP_NET_RAW): this process sends the
// ARP requests itself, paced, and reads the replies on a thread of its own, so the sweep goes on
// while the caller probes what it has found. The kernel's neighbour table is not involved, so a
// range of any size fits.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/neighbour_sweep.h"

namespace kvr {

// The ARP payload of a request (Ethernet, IPv4): "who has `target`? tell `sender` at `own`".
std::array<uint8_t, 28> BuildArpRequest(const MacBytes& own, uint32_t sender, uint32_t target);

struct ArpReply {
  uint32_t sender = 0;  // host order
  MacBytes mac{};
};
// The sender of an ARP reply (Ethernet, IPv4); nothing for any other or a short payload.
std::optional<ArpReply> ParseArpReply(const uint8_t* data, size_t length);

// Requests per second on a link of `link_mbps` (0 or less: not known, as on Wi-Fi): a tenth of
// the minimal Ethernet frames the link carries, never fewer than
// NeighbourSweepRawLinux::kRequestsPerSecond (about 13 Mbit/s) nor more than
// NeighbourSweepRawLinux::kMaxRequestsPerSecond.
int ArpRequestsPerSecond(int link_mbps);

// When each request of a sweep goes out: the first pass asks every address at the link's rate;
// each later pass asks an address that has not answered again a share of the window after its
// first request (the passes share the window, address by address), never faster than the rate in
// all. An address is listened to for the whole window from its first request, and for at least a
// share after its last.
class ArpRequestSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    size_t slot = 0;  // which of the addresses asked
    int pass = 0;
    Clock::time_point due;
  };

  ArpRequestSchedule(size_t count, int timeout_ms, int passes, int requests_per_second,
                     Clock::time_point start);

  // The request due first, skipping the addresses that have answered (`answered` by slot);
  // nothing once every pass is through.
  std::optional<Request> Next(const std::vector<bool>& answered);
  // The request went out (or was given up) at `at`.
  void Sent(const Request& request, Clock::time_point at);
  // Until when the replies are to be listened to.
  Clock::time_point ListenUntil() const { return listen_until_; }

 private:
  size_t count_;
  int passes_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds share_;
  std::chrono::nanoseconds interval_;
  Clock::time_point next_free_;
  Clock::time_point listen_until_;
  std::vector<size_t> cursor_;  // per pass: the next slot
  std::vector<Clock::time_point> first_at_;
};

class NeighbourSweepRawLinux : public NeighbourSweep {
 public:
  // The least and the most requests sent per second (see ArpRequestsPerSecond): a /16 is asked
  // in about a third of a second on a fast link.
  static constexpr int kRequestsPerSecond = 20000;
  static constexpr int kMaxRequestsPerSecond = 200000;

  // Whether this process has the capability for a raw link-layer socket (CAP_NET_RAW).
  static bool Permitted();
  // A sweep holding its raw link-layer socket already, or null when none can be opened.
  static std::unique_ptr<NeighbourSweepRawLinux> Open();

  NeighbourSweepRawLinux() = default;
  ~NeighbourSweepRawLinux() override;
  NeighbourSweepRawLinux(const NeighbourSweepRawLinux&) = delete;
  NeighbourSweepRawLinux& operator=(const NeighbourSweepRawLinux&) = delete;

  std::string Method() const override;
  bool Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms, int passes,
             std::string* error) override;
  bool Next(int wait_ms, std::vector<SweepAnswer>* answers) override;
  std::vector<size_t> Unchecked() const override;
  std::string UncheckedReason() const override;

 private:
  void Run();
  void Stop();
  bool OpenSocket();

  // Set by Start, read by the thread only.
  std::vector<uint32_t> hosts_;
  std::vector<size_t> to_ask_;  // indexes of the on-link addresses
  int fd_ = -1;
  int ifindex_ = 0;
  MacBytes own_mac_{};
  uint32_t sender_ = 0;
  int timeout_ms_ = 0;
  int passes_ = 1;
  int requests_per_second_ = kRequestsPerSecond;
  std::string interface_name_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SweepAnswer> pending_;  // answers not handed out yet
  std::vector<size_t> unchecked_;
  std::string unchecked_reason_;
  bool finished_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kvr
