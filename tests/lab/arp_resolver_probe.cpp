// The desktop's whole-range resolution (ArpResolver::ResolveAll) as a program, for the lab test to
// run as an ordinary user beside kvr-arp-sweep: resolves FIRST..LAST and prints "A.B.C.D MAC" for
// each address found.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/text.h"
#include "runtime/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto first = kvr::ParseIpv4(argv[1]);
  const auto last = kvr::ParseIpv4(argv[2]);
  if (!first || !last || *last < *first || *last - *first > 1024) return 2;
  std::vector<uint32_t> hosts;
  for (uint32_t a = *first; a <= *last; ++a) hosts.push_back(a);
  const auto resolver = kvr::MakeArpResolver();
  const auto macs = resolver->ResolveAll(hosts, 0, 500);
  for (size_t i = 0; i < hosts.size() && i < macs.size(); ++i) {
    if (macs[i] != kvr::kMacNotFound) {
      std::printf("%s %s\n", kvr::Ipv4Text(hosts[i]).c_str(), kvr::MacText(macs[i]).c_str());
    }
  }
  return 0;
}
