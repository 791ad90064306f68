#pragma once
// The neighbour sweep on a raw link-layer socket (root or CAP_NET_RAW): this process sends the
// ARP requests itself, paced, and reads the replies on a thread of its own, so the sweep goes on
// while the caller probes what it has found. The kernel's neighbour table is not involved, so a
// range of any size fits.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

class RawArpSweep : public NeighbourSweep {
 public:
  // Requests sent per second (about 10 Mbit/s of minimal Ethernet frames): a /20 is asked in a
  // fifth of a second, a /16 in a little over three seconds.
  static constexpr int kRequestsPerSecond = 20000;

  // Whether this process may open a raw link-layer socket.
  static bool Permitted();

  RawArpSweep() = default;
  ~RawArpSweep() override;
  RawArpSweep(const RawArpSweep&) = delete;
  RawArpSweep& operator=(const RawArpSweep&) = delete;

  std::string Method() const override;
  bool Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms, int passes,
             std::string* error) override;
  bool Next(int wait_ms, std::vector<SweepAnswer>* answers) override;
  std::vector<size_t> Unchecked() const override;
  std::string UncheckedReason() const override;

 private:
  void Run();
  void Stop();

  // Set by Start, read by the thread only.
  std::vector<uint32_t> hosts_;
  std::vector<size_t> to_ask_;  // indexes of the on-link addresses
  int fd_ = -1;
  int ifindex_ = 0;
  MacBytes own_mac_{};
  uint32_t sender_ = 0;
  int timeout_ms_ = 0;
  int passes_ = 1;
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
