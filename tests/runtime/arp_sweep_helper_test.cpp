// The raw ARP helper's contract: which arguments it takes and refuses (against a model of the local
// interfaces), its output lines exactly, and the reader's bounds on that output; the real program's
// refusals that need no lab.

#include "runtime/neighbour_sweep_helper_linux.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/text.h"

namespace kvr {
namespace {

uint32_t Ip(const char* text) {
  return *ParseIpv4(text);
}

std::vector<LinkInterface> Interfaces() {
  LinkInterface lo;
  lo.ifindex = 1;
  lo.name = "lo";
  lo.loopback = true;
  lo.up = true;
  lo.nets = {{Ip("127.0.0.1"), 0xFF000000u}};
  LinkInterface eth;
  eth.ifindex = 2;
  eth.name = "eth0";
  eth.up = true;
  eth.has_mac = true;
  eth.mac = {0x02, 0, 0, 0, 0, 1};
  eth.nets = {{Ip("10.1.2.3"), 0xFFFFF000u}, {Ip("172.16.0.1"), 0xFFFC0000u}};
  LinkInterface down = eth;
  down.ifindex = 3;
  down.name = "eth1";
  down.up = false;
  down.nets = {{Ip("10.9.0.1"), 0xFFFFFF00u}};
  return {lo, eth, down};
}

TEST(ArpHelperArguments, TakesARangeOnTheInterfacesOwnSubnet) {
  struct Case {
    std::vector<std::string> args;
    const char* first;
    const char* last;
    int timeout_ms;
    int passes;
    const char* source;
  };
  const Case cases[] = {
      {{"eth0", "10.1.0.0/20"}, "10.1.0.1", "10.1.15.254", 500, 2, "10.1.2.3"},
      {{"eth0", "10.1.2.10-10.1.2.20"}, "10.1.2.10", "10.1.2.20", 500, 2, "10.1.2.3"},
      {{"eth0", "10.1.2.9"}, "10.1.2.9", "10.1.2.9", 500, 2, "10.1.2.3"},
      {{"--timeout-ms", "300", "--passes", "1", "eth0", "10.1.0.0/24"},
       "10.1.0.1",
       "10.1.0.254",
       300,
       1,
       "10.1.2.3"},
      // The second subnet of the interface, a whole /16 of its /14.
      {{"eth0", "172.17.0.0-172.17.255.255", "--passes", "11"},
       "172.17.0.0",
       "172.17.255.255",
       500,
       11,
       "172.16.0.1"},
  };
  for (const auto& c : cases) {
    const auto r = CheckArpHelperArguments(c.args, Interfaces());
    ASSERT_TRUE(r.request) << c.args.back() << ": " << r.error;
    EXPECT_EQ(r.request->interface_name, "eth0");
    EXPECT_EQ(Ipv4Text(r.request->first), c.first);
    EXPECT_EQ(Ipv4Text(r.request->last), c.last);
    EXPECT_EQ(r.request->timeout_ms, c.timeout_ms);
    EXPECT_EQ(r.request->passes, c.passes);
    EXPECT_EQ(Ipv4Text(r.request->source), c.source);
  }
}

TEST(ArpHelperArguments, RefusesForeignOversizeAndBadInput) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      // A range beyond the interface's subnets, wholly or in part.
      {{"eth0", "192.168.1.0/24"}, "is not on a subnet of eth0 (10.1.2.3/20, 172.16.0.1/14)"},
      {{"eth0", "10.1.15.250-10.1.16.5"}, "is not on a subnet of eth0"},
      {{"eth0", "10.9.0.0/24"}, "is not on a subnet of eth0"},
      // More than a /16, even on the interface's own subnet.
      {{"eth0", "172.16.0.0/15"}, "holds 131070 addresses, more than 65536"},
      {{"eth0", "172.16.0.0-172.17.0.0"}, "holds 65537 addresses"},
      {{"eth0", "0.0.0.0/0"}, "more than 65536"},
      // Interfaces.
      {{"eth9", "10.1.0.0/24"}, "no interface eth9"},
      {{"lo", "127.0.0.0/24"}, "lo is not an Ethernet-like interface that is up"},
      {{"eth1", "10.9.0.0/24"}, "eth1 is not an Ethernet-like interface that is up"},
      {{"eth0/../x", "10.1.0.0/24"}, "no interface"},
      {{"", "10.1.0.0/24"}, "no interface"},
      // Arguments.
      {{}, "an interface and a range expected"},
      {{"eth0"}, "an interface and a range expected"},
      {{"eth0", "10.1.0.0/24", "extra"}, "an interface and a range expected"},
      {{"--verbose", "eth0", "10.1.0.0/24"}, "unknown option --verbose"},
      {{"eth0", "10.1.0.0/24", "--timeout-ms"}, "--timeout-ms needs one value"},
      {{"--timeout-ms", "0", "eth0", "10.1.0.0/24"}, "--timeout-ms: 1 to 60000 expected"},
      {{"--timeout-ms", "60001", "eth0", "10.1.0.0/24"}, "1 to 60000 expected"},
      {{"--timeout-ms", "5x", "eth0", "10.1.0.0/24"}, "1 to 60000 expected"},
      {{"--passes", "12", "eth0", "10.1.0.0/24"}, "--passes: 1 to 11 expected"},
      {{"--passes", "1", "--passes", "2", "eth0", "10.1.0.0/24"}, "--passes needs one value"},
      {{"eth0", "10.1.2.20-10.1.2.10"}, "not a range"},
      {{"eth0", "10.1.2.256"}, "not a range"},
      {{"eth0", "10.1.2.0/33"}, "not a range"},
      {{"eth0", "10.1.2.0/"}, "not a range"},
      {{"eth0", "ten.one"}, "not a range"},
  };
  for (const auto& c : cases) {
    const auto r = CheckArpHelperArguments(c.args, Interfaces());
    EXPECT_FALSE(r.request) << c.says;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
  }
}

TEST(ArpHelperArguments, ArgvRoundTrips) {
  ArpHelperRequest request;
  request.interface_name = "eth0";
  request.first = Ip("10.1.0.1");
  request.last = Ip("10.1.15.254");
  request.timeout_ms = 750;
  request.passes = 3;
  EXPECT_EQ(ArpHelperArgv(request),
            (std::vector<std::string>{"--timeout-ms", "750", "--passes", "3", "eth0",
                                      "10.1.0.1-10.1.15.254"}));
  const auto back = CheckArpHelperArguments(ArpHelperArgv(request), Interfaces());
  ASSERT_TRUE(back.request) << back.error;
  EXPECT_EQ(back.request->first, request.first);
  EXPECT_EQ(back.request->last, request.last);
  EXPECT_EQ(back.request->timeout_ms, 750);
  EXPECT_EQ(back.request->passes, 3);
}

TEST(ArpHelperLines, FormatsExactly) {
  using K = ArpHelperLine::Kind;
  const MacBytes mac{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10};
  EXPECT_EQ(FormatArpHelperLine({K::kReady, 0, {}, "eth0"}), "ready eth0\n");
  EXPECT_EQ(FormatArpHelperLine({K::kFound, Ip("10.1.2.7"), mac, {}}),
            "found 10.1.2.7 02:5E:91:C3:6A:10\n");
  EXPECT_EQ(FormatArpHelperLine({K::kUnchecked, Ip("10.1.2.8"), {}, {}}), "unchecked 10.1.2.8\n");
  EXPECT_EQ(FormatArpHelperLine({K::kReason, 0, {}, "send failed:\tno buffer\nspace"}),
            "reason send failed:?no buffer\n");
  EXPECT_EQ(FormatArpHelperLine({K::kEnd, 0, {}, {}}), "end\n");
  // Every formatted line parses back to itself.
  for (const ArpHelperLine& line :
       {ArpHelperLine{K::kReady, 0, {}, "eth0"}, ArpHelperLine{K::kFound, Ip("10.1.2.7"), mac, {}},
        ArpHelperLine{K::kUnchecked, Ip("10.1.2.8"), {}, {}},
        ArpHelperLine{K::kReason, 0, {}, "queue full"}, ArpHelperLine{K::kEnd, 0, {}, {}}}) {
    std::string text = FormatArpHelperLine(line);
    text.pop_back();
    const auto back = ParseArpHelperLine(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->kind, line.kind);
    EXPECT_EQ(back->address, line.address);
    EXPECT_EQ(back->mac, line.mac);
    EXPECT_EQ(back->text, line.text);
  }
}

TEST(ArpHelperLines, RefusesAnythingElse) {
  const std::string long_reason = "reason " + std::string(121, 'x');
  for (const std::string& line : {std::string(""),
                                  std::string("end "),
                                  std::string("END"),
                                  std::string("ready"),
                                  std::string("ready "),
                                  std::string("ready eth0 x"),
                                  std::string("ready 0123456789abcdef"),
                                  std::string("found 10.1.2.7"),
                                  std::string("found 10.1.2.7 02:5E:91:C3:6A"),
                                  std::string("found 10.1.2.7 02:5E:91:C3:6A:10 x"),
                                  std::string("found 10.1.2.7  02:5E:91:C3:6A:10"),
                                  std::string("found 10.1.2.777 02:5E:91:C3:6A:10"),
                                  std::string("found 10.1.2.7 02-5E-91-C3-6A-10"),
                                  std::string("unchecked"),
                                  std::string("unchecked 10.1.2"),
                                  std::string("unchecked 10.1.2.8 "),
                                  std::string("reason"),
                                  std::string("reason bell\a"),
                                  long_reason,
                                  std::string("found\t10.1.2.7 02:5E:91:C3:6A:10"),
                                  std::string("hello world")}) {
    EXPECT_FALSE(ParseArpHelperLine(line)) << line;
  }
}

TEST(ArpHelperLines, ReaderSplitsAndBoundsLines) {
  HelperLineReader reader;
  std::vector<std::string> lines;
  EXPECT_TRUE(reader.Feed("ready eth0\nfound 10.1", &lines));
  EXPECT_EQ(lines, std::vector<std::string>{"ready eth0"});
  EXPECT_TRUE(reader.Feed(".2.7 02:5E:91:C3:6A:10\nend\n", &lines));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"ready eth0", "found 10.1.2.7 02:5E:91:C3:6A:10", "end"}));
  // A line longer than any the helper writes ends the reading for good.
  HelperLineReader flooded;
  lines.clear();
  EXPECT_TRUE(flooded.Feed(std::string(kArpHelperMaxLine, 'x'), &lines));
  EXPECT_FALSE(flooded.Feed("y", &lines));
  EXPECT_FALSE(flooded.Feed("\nend\n", &lines));
  EXPECT_TRUE(lines.empty());
}

// The real program, refusing before it sweeps anything (no lab, no capability needed).
struct HelperRun {
  int status = -1;
  std::string output;
};
HelperRun RunHelper(const std::string& args) {
  HelperRun r;
  const std::string command = std::string(KVR_ARP_HELPER) + " " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ArpHelperProgram, RefusesBadArgumentsAndInterfaces) {
  struct Case {
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      {"", "kvr-arp-sweep: an interface and a range expected"},
      {"--help", "kvr-arp-sweep: unknown option --help"},
      {"kvrnosuch0 10.1.0.0/24", "kvr-arp-sweep: no interface kvrnosuch0"},
      {"lo 127.0.0.1-127.0.0.9", "kvr-arp-sweep: lo is not an Ethernet-like interface that is up"},
      {"--passes 0 lo 127.0.0.1", "kvr-arp-sweep: --passes: 1 to 11 expected"},
  };
  for (const auto& c : cases) {
    const HelperRun r = RunHelper(c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("usage: kvr-arp-sweep"), std::string::npos) << r.output;
  }
}

TEST(ArpHelperProgram, DropsEveryCapabilityForGood) {
  // In a child: this process keeps what it has.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!DropAllCapabilities()) _exit(10);
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) _exit(11);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(12);
    for (const auto& d : data) {
      if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) _exit(13);
    }
    // Taking CAP_NET_RAW back is refused.
    data[CAP_TO_INDEX(CAP_NET_RAW)].effective = CAP_TO_MASK(CAP_NET_RAW);
    data[CAP_TO_INDEX(CAP_NET_RAW)].permitted = CAP_TO_MASK(CAP_NET_RAW);
    if (syscall(SYS_capset, &header, data) == 0) _exit(14);
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0) == 1) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kvr
