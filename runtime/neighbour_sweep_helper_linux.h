#pragma once
// Raw ARP for ordinary users: the sweep runs in a small separate program, kvr-arp-sweep, that the
// package installs with the one file capability CAP_NET_RAW (as Debian does for arping or
// Wireshark's dumpcap), never in the big programs themselves. The helper opens its packet socket,
// drops every capability for good, checks its arguments, sweeps and prints the answers.
//
// Command line (nothing else is read: no environment, no files of the caller's):
//   kvr-arp-sweep [--timeout-ms N] [--passes N] INTERFACE RANGE
// RANGE is FIRST-LAST or ADDRESS/BITS; it must lie on one of INTERFACE's own IPv4 subnets and hold
// at most 65536 addresses (a /16). N: 1-60000 ms (default 500); 1-11 passes (default 2).
//
// Standard output, one line each, '\n' ended, ASCII:
//   ready IFNAME                 the socket is open, the capabilities are dropped, the sweep begins
//   found A.B.C.D XX:XX:XX:XX:XX:XX   an address that answered, as it answers (each once)
//   unchecked A.B.C.D            an address that could not be asked
//   reason TEXT                  why those could not be asked (at most once)
//   end                          the sweep is over; nothing follows
// Exit status: 0 after "end"; 2 the arguments were refused; 1 the sweep could not run (no
// capability, no socket). A message for the user goes to standard error.
//
// The programs that use it treat its output as untrusted text (see HelperLineReader).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/neighbour_sweep.h"
#include "runtime/neighbour_sweep_linux.h"

namespace kvr {

inline constexpr const char* kArpHelperName = "kvr-arp-sweep";
inline constexpr uint32_t kArpHelperMaxAddresses = 65536;
inline constexpr int kArpHelperMaxTimeoutMs = 60000;
inline constexpr int kArpHelperMaxPasses = 11;

struct ArpHelperRequest {
  std::string interface_name;
  uint32_t first = 0;  // host order
  uint32_t last = 0;
  int timeout_ms = 500;
  int passes = 2;
  uint32_t source = 0;  // the interface's own address on the range's subnet
};

struct ArpHelperArguments {
  std::optional<ArpHelperRequest> request;
  std::string error;  // why the arguments were refused
};

// The helper's arguments (without the program name) checked against the local interfaces.
ArpHelperArguments CheckArpHelperArguments(const std::vector<std::string>& args,
                                           const std::vector<LinkInterface>& interfaces);

// The argument list for a request (without the program name).
std::vector<std::string> ArpHelperArgv(const ArpHelperRequest& request);

// One line of the helper's output.
struct ArpHelperLine {
  enum class Kind { kReady, kFound, kUnchecked, kReason, kEnd };
  Kind kind = Kind::kEnd;
  uint32_t address = 0;
  MacBytes mac{};
  std::string text;  // kReady: the interface; kReason: the reason
};
// Longest line the helper writes (a reason is cut to fit).
inline constexpr size_t kArpHelperMaxLine = 160;
std::string FormatArpHelperLine(const ArpHelperLine& line);  // with its '\n'
// A line (without its '\n'); nothing when it is not exactly one of the forms above.
std::optional<ArpHelperLine> ParseArpHelperLine(std::string_view line);

// Splits a byte stream into lines of at most kArpHelperMaxLine; a longer line is an error.
class HelperLineReader {
 public:
  // Adds bytes; appends the complete lines. False (for good) once a line is too long.
  bool Feed(std::string_view bytes, std::vector<std::string>* lines);

 private:
  std::string partial_;
  bool broken_ = false;
};

// Where the helper is: beside the running program, or in the installation's
// libexec/kvr-ip-scanner next to its bin. Only a regular file that neither group nor others may
// write, owned by root or by this user; empty when there is none.
std::string FindArpHelper();

// The sweep through the helper. Start runs it for the range when it can (the hosts on one subnet
// of the interface, contiguous, at most a /16) and it starts; otherwise the sweep goes through
// `fallback` (the kernel's neighbour table) and Method says why; without a fallback, Start then
// answers false and says why.
class NeighbourSweepHelperLinux : public NeighbourSweep {
 public:
  NeighbourSweepHelperLinux(std::string helper_path, std::unique_ptr<NeighbourSweep> fallback);
  ~NeighbourSweepHelperLinux() override;
  NeighbourSweepHelperLinux(const NeighbourSweepHelperLinux&) = delete;
  NeighbourSweepHelperLinux& operator=(const NeighbourSweepHelperLinux&) = delete;

  std::string Method() const override;
  bool Start(const std::vector<uint32_t>& hosts, uint32_t source, int timeout_ms, int passes,
             std::string* error) override;
  bool Next(int wait_ms, std::vector<SweepAnswer>* answers) override;
  std::vector<size_t> Unchecked() const override;
  std::string UncheckedReason() const override;

 private:
  bool Spawn(const ArpHelperRequest& request, std::string* why);
  // Reads what the helper wrote within `wait_ms`; false once its output is over.
  bool Read(int wait_ms);
  void Handle(const ArpHelperLine& line);
  void Fail(const std::string& reason);
  void Reap(bool kill_first);
  void ReapIfGone();
  std::string StderrText();

  std::string helper_path_;
  std::unique_ptr<NeighbourSweep> fallback_;
  bool use_fallback_ = false;
  std::string fallback_why_;

  std::string interface_name_;
  std::vector<uint32_t> hosts_;
  std::unordered_map<uint32_t, size_t> index_of_;
  std::vector<bool> answered_;
  std::vector<bool> reported_unchecked_;
  std::vector<SweepAnswer> pending_;
  std::vector<size_t> unchecked_;
  std::string unchecked_reason_;
  std::string helper_reason_;
  HelperLineReader reader_;
  bool ready_ = false;
  bool finished_ = false;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Drops every capability of this process for good: no new privileges through exec, the ambient
// and the permitted, effective and inheritable sets empty. False when the system refused.
bool DropAllCapabilities();

}  // namespace kvr
