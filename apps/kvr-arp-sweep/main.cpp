// kvr-arp-sweep: the raw ARP sweep of one range on one interface, for programs run by ordinary
// users. Installed with the file capability cap_net_raw, it opens its packet socket first, drops
// every capability for good, and only then looks at its arguments. It reads no environment and no
// files of the caller's, and writes the answers to standard output in the fixed line format of
// runtime/neighbour_sweep_helper_linux.h.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/text.h"
#include "runtime/neighbour_sweep_helper_linux.h"
#include "runtime/neighbour_sweep_raw_linux.h"

namespace {

constexpr const char* kUsage =
    "usage: kvr-arp-sweep [--timeout-ms N] [--passes N] INTERFACE FIRST-LAST|ADDRESS/BITS";

int Refuse(const std::string& why) {
  std::fprintf(stderr, "kvr-arp-sweep: %s\n%s\n", why.c_str(), kUsage);
  return 2;
}

void Emit(const kvr::ArpHelperLine& line) {
  const std::string text = kvr::FormatArpHelperLine(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing comes from the caller but the arguments.
  clearenv();
  close_range(3, ~0U, 0);

  auto sweep = kvr::NeighbourSweepRawLinux::Open();
  const int open_errno = errno;
  if (!kvr::DropAllCapabilities()) {
    std::fprintf(stderr, "kvr-arp-sweep: cannot drop its capabilities: %s\n", strerror(errno));
    return 1;
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto checked = kvr::CheckArpHelperArguments(args, kvr::ReadLinkInterfaces());
  if (!checked.request) return Refuse(checked.error);
  const kvr::ArpHelperRequest& request = *checked.request;

  if (!sweep) {
    std::fprintf(stderr,
                 "kvr-arp-sweep: cannot open a raw link-layer socket (%s); it needs the "
                 "capability cap_net_raw: setcap cap_net_raw+ep on this program\n",
                 kvr::NeighbourSweepRawLinux::Permitted() ? strerror(open_errno) : "no capability");
    return 1;
  }

  std::vector<uint32_t> hosts;
  hosts.reserve(request.last - request.first + 1);
  for (uint64_t a = request.first; a <= request.last; ++a)
    hosts.push_back(static_cast<uint32_t>(a));
  std::string error;
  if (!sweep->Start(hosts, request.source, request.timeout_ms, request.passes, &error)) {
    std::fprintf(stderr, "kvr-arp-sweep: %s\n", error.c_str());
    return 1;
  }
  if (sweep->Method() != "raw ARP on " + request.interface_name) {
    std::fprintf(stderr, "kvr-arp-sweep: %s holds its address on another interface too\n",
                 request.interface_name.c_str());
    return 1;
  }
  Emit({kvr::ArpHelperLine::Kind::kReady, 0, {}, request.interface_name});
  std::fflush(stdout);

  std::vector<kvr::SweepAnswer> answers;
  bool running = true;
  while (running) {
    answers.clear();
    running = sweep->Next(100, &answers);
    for (const auto& a : answers) {
      if (a.index < hosts.size())
        Emit({kvr::ArpHelperLine::Kind::kFound, hosts[a.index], a.mac, {}});
    }
    if (!answers.empty()) std::fflush(stdout);
  }
  const auto unchecked = sweep->Unchecked();
  for (size_t i : unchecked) {
    if (i < hosts.size()) Emit({kvr::ArpHelperLine::Kind::kUnchecked, hosts[i], {}, {}});
  }
  if (!unchecked.empty() && !sweep->UncheckedReason().empty()) {
    Emit({kvr::ArpHelperLine::Kind::kReason, 0, {}, sweep->UncheckedReason()});
  }
  Emit({kvr::ArpHelperLine::Kind::kEnd, 0, {}, {}});
  return std::fflush(stdout) == 0 ? 0 : 1;
}
