// The neighbour sweep's pure parts: ARP payloads against exact bytes, the table's limits, and the
// kernel path's windows against a model of the kernel's table (fixed capacity, entries that the
// kernel is resolving cannot be evicted, a full table creates no entry and says nothing), on
// virtual time.

#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/neighbour_sweep_kernel_linux.h"
#include "runtime/neighbour_sweep_raw_linux.h"
#include "tests/runtime/fake_kernel_table_linux.h"

namespace kvr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lets expected bytes be written in groups, since spaces are dropped before pairing: "06 04"
// becomes the two bytes 0x06 and 0x04. It is meant for well-formed literals only, because
// std::stoi throws on a pair that does not begin with a hex digit.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  // The bound takes whole pairs only, so an odd last digit is dropped and an empty text gives no
  // bytes.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

using fake_kernel::FakeKernel;
using fake_kernel::kPc;
using fake_kernel::kPcMac;

// The expected text is the 28-byte ARP payload without an Ethernet header. Every field is in
// network order, and the target's MAC address is six zero bytes because it is what the request
// asks for.
TEST(ArpPayload, RequestCarriesOurAddressesAndAsksForTheTarget) {
  const auto frame = BuildArpRequest(kPcMac, kPc, 0x0A4D00F0);  // who has 10.77.0.240?
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.end()),
            Hex("0001 0800 06 04 0001 027700000001 0A4D0001 000000000000 0A4D00F0"));
}

// Each rejected case differs from the good reply in one respect, so a failure points at the check
// that is missing. Padding after the 28 bytes must be accepted, because short Ethernet frames are
// filled up to their minimum size.
TEST(ArpPayload, OnlyAWholeEthernetIpv4ReplyNamesItsSender) {
  const std::string reply = "0001 0800 06 04 0002 025E91C36001 0A4D00F0 027700000001 0A4D0001";
  struct Case {
    const char* what;
    std::string hex;
    // A cut of 1 leaves 27 of the 28 bytes, which must be rejected rather than read past the end.
    size_t cut;  // bytes taken off the end
    bool parsed;
  };
  const Case cases[] = {
      {"a reply", reply, 0, true},
      {"a reply with Ethernet padding", reply + " 000000000000", 0, true},
      {"one byte short", reply, 1, false},
      {"a request", "0001 0800 06 04 0001 025E91C36001 0A4D00F0 000000000000 0A4D0001", 0, false},
      {"not Ethernet", "0006 0800 06 04 0002 025E91C36001 0A4D00F0 027700000001 0A4D0001", 0,
       false},
      {"not IPv4", "0001 86DD 06 04 0002 025E91C36001 0A4D00F0 027700000001 0A4D0001", 0, false},
      {"another hardware length",
       "0001 0800 08 04 0002 025E91C36001 0A4D00F0 027700000001 0A4D0001", 0, false},
  };
  for (const Case& c : cases) {
    auto bytes = Hex(c.hex);
    bytes.resize(bytes.size() - c.cut);
    const auto parsed = ParseArpReply(bytes.data(), bytes.size());
    // This has to be an ASSERT: the lines below read the optional, which may only be done when it
    // holds a reply.
    ASSERT_EQ(parsed.has_value(), c.parsed) << c.what;
    if (!parsed) continue;
    EXPECT_EQ(parsed->sender, 0x0A4D00F0u) << c.what;
    EXPECT_EQ(parsed->mac, (MacBytes{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x01})) << c.what;
  }
  // A null pointer must be rejected even when the length given with it would be enough for a
  // reply.
  EXPECT_FALSE(ParseArpReply(nullptr, 28));
}

TEST(ArpRequestRate, ATenthOfTheLinkWithinBounds) {
  struct Case {
    int mbps, rate;
  };
  // A smallest Ethernet frame takes 84 bytes of line time with its preamble and gap, or 672 bits.
  // A tenth of 1000 Mbit/s is 100,000,000 bits, which gives 148809 requests. At 100 Mbit/s the
  // tenth is 14880 and is raised to 20000; at 2500 it is 372023 and is lowered to 200000. A speed
  // of 0 or -1 gets the lower bound.
  const Case cases[] = {{-1, 20000},    {0, 20000},     {10, 20000},    {100, 20000},
                        {1000, 148809}, {2500, 200000}, {10000, 200000}};
  for (const Case& c : cases) EXPECT_EQ(ArpRequestsPerSecond(c.mbps), c.rate) << c.mbps;
}

// Runs a schedule on virtual time: each request goes out when due; the slots in `devices`
// answer at once.
struct ScheduleRun {
  // The length of a slot's list is the number of times it was asked, and its differences are the
  // gaps between passes.
  std::vector<std::vector<Clock::time_point>> asked;  // per slot
  Clock::time_point last_request{};
  Clock::time_point listen_until{};
  // The highest number of requests in any span shorter than one millisecond, wherever the span
  // begins.
  size_t most_in_a_millisecond = 0;
};

// Plays the part of the sender: it takes a request, moves the clock to its due time, reports it
// sent and marks a device as answered before asking for the next. Slots outside `devices` stay
// silent, so they should use up every pass.
ScheduleRun RunSchedule(size_t count, int timeout_ms, int passes, int rate,
                        const std::set<size_t>& devices) {
  const Clock::time_point start{};
  ArpRequestSchedule schedule(count, timeout_ms, passes, rate, start);
  std::vector<bool> answered(count, false);
  ScheduleRun run;
  run.asked.resize(count);
  std::vector<Clock::time_point> sends;
  auto now = start;
  // The extra step lets a correct schedule return nothing and leave by the break. The bound also
  // ends the loop if a schedule never runs dry.
  for (size_t step = 0; step < count * static_cast<size_t>(passes) + 1; ++step) {
    const auto request = schedule.Next(answered);
    if (!request) break;
    // Time must not run backwards when a request was already due before the previous one went out.
    now = std::max(now, request->due);
    schedule.Sent(*request, now);
    run.asked[request->slot].push_back(now);
    sends.push_back(now);
    // The schedule sees this on its next call, so a device should get no request in later passes.
    if (devices.count(request->slot)) answered[request->slot] = true;
  }
  EXPECT_FALSE(schedule.Next(answered).has_value()) << "requests beyond every pass";
  run.last_request = now;
  run.listen_until = schedule.ListenUntil();
  // A sliding span over the send times: `a` moves up until it is less than a millisecond behind
  // `b`, and b - a + 1 requests lie between them. With requests 5 microseconds apart, those at 0
  // to 995 make 200.
  for (size_t a = 0, b = 0; b < sends.size(); ++b) {
    while (sends[b] - sends[a] >= milliseconds(1)) ++a;
    run.most_in_a_millisecond = std::max(run.most_in_a_millisecond, b - a + 1);
  }
  return run;
}

// With 600 ms and two passes, each pass owns 300 ms of an address's window. The 32 devices sit at
// slots 0, 2047 and so on to 63457, so they are spread over the whole first pass.
TEST(ArpRequestSchedule, PassesShareEachAddresssWindowAndOnlyTheSilentAreAskedAgain) {
  std::set<size_t> devices;
  for (size_t n = 0; n < 32; ++n) devices.insert(n * 2047);
  const size_t count = 65534;  // a /16
  const ScheduleRun run = RunSchedule(count, 600, 2, 200000, devices);
  size_t asked_again = 0;
  for (size_t slot = 0; slot < count; ++slot) {
    const auto& asked = run.asked[slot];
    // A device is asked once and a silent slot exactly twice. The size is asserted because the
    // checks below index both times.
    ASSERT_EQ(asked.size(), devices.count(slot) ? 1u : 2u) << slot;
    if (asked.size() < 2) continue;
    ++asked_again;
    // The second request may not cut short the time the first one has to be answered.
    EXPECT_GE(asked[1] - asked[0], milliseconds(300)) << slot;
    EXPECT_GE(run.listen_until - asked[0], milliseconds(600)) << slot;
    // Even the last slot asked keeps its full 300 ms before listening stops.
    EXPECT_GE(run.listen_until - asked[1], milliseconds(300)) << slot;
  }
  EXPECT_EQ(asked_again, count - devices.size());
  // Never faster than the rate allows (a millisecond's burst at most).
  EXPECT_LE(run.most_in_a_millisecond, 201u);
  // Both passes go out at the link's rate, overlapping: about 0.66 s, then the last window.
  EXPECT_LE(run.last_request - Clock::time_point{}, milliseconds(700));
  // The two passes make 2 x 65534 - 32 = 131036 requests, which take about 655 ms at 200000 a
  // second. The last 300 ms bring that to about 955 ms.
  EXPECT_LE(run.listen_until - Clock::time_point{}, milliseconds(1000));
}

// The total time must not grow with the number of passes, since they divide the timeout between
// them. The single-slot case also shows that the window is kept in full when its only address has
// answered.
TEST(ArpRequestSchedule, ASmallRangeTakesOneWindow) {
  struct Case {
    size_t count;
    int timeout_ms, passes, rate;
  };
  const Case cases[] = {
      {254, 600, 2, 200000}, {254, 100, 2, 200000}, {254, 600, 1, 20000}, {1, 600, 3, 20000}};
  for (const Case& c : cases) {
    const ScheduleRun run = RunSchedule(c.count, c.timeout_ms, c.passes, c.rate, {0});
    const auto took = run.listen_until - Clock::time_point{};
    EXPECT_GE(took, milliseconds(c.timeout_ms)) << c.count << " at " << c.rate;
    // The 15 ms leave room for sending: 254 requests at 20000 a second take 12.7 ms.
    EXPECT_LE(took, milliseconds(c.timeout_ms + 15)) << c.count << " at " << c.rate;
    // Slot 0 is the device and is asked only once, so the count of passes is checked from slot 1
    // on.
    for (size_t slot = 1; slot < c.count; ++slot) {
      EXPECT_EQ(run.asked[slot].size(), static_cast<size_t>(c.passes));
    }
  }
}

TEST(NeighbourTableLimits, ReadFromTheDirectoryOrTheKernelsDefaults) {
  // The process id in the name keeps test runs at the same time from sharing a directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kvr-neigh-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The directory exists but is still empty, so both limits fall back to the defaults and `read`
  // tells the caller that they were not read.
  const auto missing = ReadNeighbourTableLimits(dir.string());
  EXPECT_FALSE(missing.read);
  EXPECT_EQ(missing.gc_thresh2, 512);
  EXPECT_EQ(missing.gc_thresh3, 1024);
  // Each unnamed stream is closed at the end of its statement, so the text is in the file before
  // the limits are read.
  std::ofstream(dir / "gc_thresh2") << "2048\n";
  std::ofstream(dir / "gc_thresh3") << "4096\n";
  const auto read = ReadNeighbourTableLimits(dir.string());
  EXPECT_TRUE(read.read);
  EXPECT_EQ(read.gc_thresh2, 2048);
  EXPECT_EQ(read.gc_thresh3, 4096);
  // One limit that is not a number is enough to clear `read`, although the other file is still
  // good.
  std::ofstream(dir / "gc_thresh3") << "many\n";
  EXPECT_FALSE(ReadNeighbourTableLimits(dir.string()).read);
  std::filesystem::remove_all(dir);
}

TEST(NeighbourTableLimits, TheWindowStaysBetweenTheSoftAndTheHardLimit) {
  struct Case {
    int thresh2, thresh3, present, window;
  };
  // The window is the midpoint of the two limits less the entries present, but at least 16. So 512
  // and 1024 give 768, and 16 present leave 752; with 760 present only 8 would be left, which is
  // raised to 16. For 2048 and 4096 it is 3072 - 100 = 2972.
  const Case cases[] = {
      {512, 1024, 0, 768},   {512, 1024, 16, 752}, {512, 1024, 760, 16},
      {512, 1024, 5000, 16}, {128, 256, 0, 192},   {2048, 4096, 100, 2972},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SweepWindow({c.thresh2, c.thresh3, true}, c.present), c.window)
        << c.thresh2 << "/" << c.thresh3 << " with " << c.present << " present";
  }
}

struct SweepRun {
  std::map<uint32_t, MacBytes> found;
  // Kept in the order in which the sweep reports them, which tests rely on when they look at the
  // first and last.
  std::vector<uint32_t> unchecked;
  std::string reason;
  std::string method;
  int initial_window = 0;
  // Measured on the model's clock, so the bounds in the tests do not depend on how fast the
  // machine is.
  int64_t took_ms = 0;
};

// Makes a new sweep for each call but leaves the kernel model with the caller. Entries and time
// therefore carry over when a test sweeps the same model twice.
SweepRun Sweep(FakeKernel& kernel, const std::vector<uint32_t>& hosts, int timeout_ms = 600) {
  NeighbourSweepKernelLinux sweep(kernel.Ports());
  SweepRun run;
  std::string error;
  const auto start = kernel.now;
  EXPECT_TRUE(sweep.Start(hosts, 0, timeout_ms, 2, &error)) << error;
  std::vector<SweepAnswer> answers;
  bool running = true;
  // The step limit turns a sweep that never finishes into a failed expectation instead of a hung
  // test.
  for (int step = 0; running && step < 100000; ++step) {
    answers.clear();
    running = sweep.Next(50, &answers);
    // Answers are taken before `running` is looked at again, so those handed over by the last call
    // count too.
    for (const auto& a : answers) run.found[hosts[a.index]] = a.mac;
  }
  EXPECT_FALSE(running) << "the sweep never ended";
  for (size_t i : sweep.Unchecked()) run.unchecked.push_back(hosts[i]);
  run.reason = sweep.UncheckedReason();
  run.method = sweep.Method();
  run.initial_window = sweep.initial_window();
  run.took_ms = std::chrono::duration_cast<milliseconds>(kernel.now - start).count();
  return run;
}

std::vector<uint32_t> Slash20() {
  std::vector<uint32_t> hosts;
  for (uint32_t h = 1; h <= 4094; ++h) hosts.push_back(0x0A4D0000 + h);
  return hosts;
}

// 16 devices spread over the /20, as in the lab.
void PlaceDevices(FakeKernel& kernel) {
  // Multiplying before dividing spreads the rounding: the hosts are 240, 481, 722, 963 and so on
  // to 3853. Changing this moves devices in or out of the shortened lists used below.
  for (uint32_t n = 1; n <= 16; ++n) {
    kernel.devices[0x0A4D0000 + n * 4094 / 17] = {0x02, 0x5E, 0x91,
                                                  0xC3, 0x6A, static_cast<uint8_t>(n)};
  }
}

// 768 is the window for limits of 512 and 1024 with an empty table. 4094 addresses need six of
// them, as five hold only 3840.
TEST(NeighbourSweepKernelLinux, ASlash20IsSweptInWindowsTheTableHoldsAndEveryDeviceIsFound) {
  FakeKernel kernel;
  PlaceDevices(kernel);
  const SweepRun run = Sweep(kernel, Slash20());
  EXPECT_EQ(run.found, kernel.devices);
  EXPECT_TRUE(run.unchecked.empty()) << run.reason;
  EXPECT_EQ(kernel.refused, 0);
  EXPECT_LE(kernel.most_in_flight, 768u);
  EXPECT_EQ(run.method, "the kernel's neighbour table, up to 768 addresses at a time");
  // Six windows of about the kernel's give-up time each.
  EXPECT_LT(run.took_ms, 8000);
}

TEST(NeighbourSweepKernelLinux, ASecondSweepCountsOnlyTheEntriesThatCannotMakeRoom) {
  FakeKernel kernel;
  PlaceDevices(kernel);
  // Ends with its last window, whose silent addresses the kernel still resolves: they take room.
  Sweep(kernel, Slash20());
  const SweepRun right_after = Sweep(kernel, Slash20());
  EXPECT_EQ(right_after.found, kernel.devices);
  // More than 100 entries still being resolved must have been taken off the window, or the new
  // sweep would overfill the table.
  EXPECT_LT(right_after.initial_window, 768 - 100);
  EXPECT_EQ(kernel.refused, 0);
  // Once the kernel has given up on them, hundreds of failed entries are left, and a few
  // reachable ones.
  kernel.now += milliseconds(kernel.resolve_ms);
  const SweepRun again = Sweep(kernel, Slash20());
  EXPECT_EQ(again.found, kernel.devices);
  // At most the 16 devices may still count against the window, so it is 752 or more. Being below
  // 768 shows that reachable entries do count.
  EXPECT_GE(again.initial_window, 768 - 16);
  EXPECT_LT(again.initial_window, 768);
  EXPECT_EQ(kernel.refused, 0);
}

TEST(NeighbourSweepKernelLinux, ATableFullerThanItsLimitsSayIsNoticedAndTheWindowShrinks) {
  // Other namespaces hold 700 entries of the shared table, which this one cannot see.
  FakeKernel kernel;
  // Only 324 entries fit, while the limits alone would allow a window of 768.
  kernel.capacity = 1024 - 700;
  PlaceDevices(kernel);
  const SweepRun run = Sweep(kernel, Slash20());
  // Shows that the table really did overflow; without this the rest could pass without testing the
  // recovery.
  EXPECT_GT(kernel.refused, 0);
  EXPECT_EQ(run.found, kernel.devices);
  EXPECT_TRUE(run.unchecked.empty()) << run.unchecked.size() << " " << run.reason;
  EXPECT_NE(run.method.find("after the table filled up"), std::string::npos) << run.method;
}

// A sweep that can place nothing must still end, and must tell addresses it could not ask from
// those that need no asking.
TEST(NeighbourSweepKernelLinux, AddressesThatNeverFitAreReportedNotDropped) {
  FakeKernel kernel;
  kernel.capacity = 0;  // every entry is held elsewhere
  PlaceDevices(kernel);
  std::vector<uint32_t> hosts = Slash20();
  hosts.resize(100);
  hosts.push_back(0x0A4E0001);  // 10.78.0.1: off the link, never an entry, not an overflow
  const SweepRun run = Sweep(kernel, hosts);
  EXPECT_TRUE(run.found.empty());
  // 10.77.0.1 is our own address: never asked, never missing.
  ASSERT_EQ(run.unchecked.size(), 99u);
  EXPECT_EQ(run.unchecked.front(), 0x0A4D0002u);
  EXPECT_EQ(run.unchecked.back(), 0x0A4D0064u);
  EXPECT_EQ(run.reason, "neighbour table full");
  EXPECT_LT(run.took_ms, 10000);
}

TEST(NeighbourSweepKernelLinux, AFailedSendOnTheLinkIsNotCheckedOneOffTheLinkIsJustAbsent) {
  FakeKernel kernel;
  PlaceDevices(kernel);
  // The map is ordered by address, so this is the lowest device, host 240, which is within the
  // shortened list.
  const uint32_t device = kernel.devices.begin()->first;
  kernel.send_errors[device] = EACCES;           // a prohibit route on the link
  kernel.send_errors[0x0A4E0001] = ENETUNREACH;  // no route at all
  std::vector<uint32_t> hosts = Slash20();
  hosts.resize(1000);  // the first four devices
  hosts.push_back(0x0A4E0001);
  const SweepRun run = Sweep(kernel, hosts);
  // Hosts 481, 722 and 963 are found; the fourth device in the list is the one whose send fails.
  EXPECT_EQ(run.found.size(), 3u);
  EXPECT_EQ(run.found.count(device), 0u);
  // The exact list also shows that the address without a route is not reported, although its send
  // failed as well.
  EXPECT_EQ(run.unchecked, std::vector<uint32_t>{device});
  EXPECT_EQ(run.reason, std::string("send failed: ") + strerror(EACCES));
}

std::vector<uint32_t> Slash24() {
  std::vector<uint32_t> hosts;
  for (uint32_t h = 1; h <= 254; ++h) hosts.push_back(0x0A4D0000 + h);
  return hosts;
}

// The 254 hosts fit into one window of the table, so nothing has to wait for room and the time
// taken is the listening window alone.
TEST(NeighbourSweepKernelLinux, EachAddressIsListenedToForTheWindowNotUntilTheKernelGivesUp) {
  for (const int window : {100, 600, 1500}) {
    FakeKernel kernel;
    kernel.resolve_ms = 3000;  // the kernel's defaults: three requests a second apart
    // All four devices share one MAC address, so answers must be told apart by IP address.
    for (uint32_t n = 1; n <= 4; ++n) kernel.devices[0x0A4D0000 + 10 + n] = {2, 0x5E, 0, 0, 0, 1};
    const SweepRun run = Sweep(kernel, Slash24(), window);
    EXPECT_EQ(run.found, kernel.devices) << window;
    EXPECT_TRUE(run.unchecked.empty()) << window << ": " << run.reason;
    EXPECT_GE(run.took_ms, window);
    EXPECT_LE(run.took_ms, window + 20) << "a window of " << window << " ms";
  }
}

// The kernel resolves for 3000 ms here, so it is the sweep's 600 ms that decide. An answer after
// 700 ms does not count, even for a host in the first window while the sweep goes on for later
// ones.
TEST(NeighbourSweepKernelLinux, ADeviceThatAnswersWithinItsWindowIsFound) {
  struct Case {
    uint32_t host;  // in the first window, or in the last of a /20
    int answer_ms;
    bool found;
  };
  // Host 16 is in the first window. Host 4080 lies beyond the 3840 that five windows of 768 cover,
  // so it is in the sixth.
  const Case cases[] = {
      {0x0A4D0010, 550, true}, {0x0A4D0010, 599, true},  {0x0A4D0010, 700, false},
      {0x0A4D0FF0, 550, true}, {0x0A4D0FF0, 700, false},
  };
  for (const Case& c : cases) {
    FakeKernel kernel;
    kernel.resolve_ms = 3000;
    kernel.devices[c.host] = {2, 0x5E, 0, 0, 0, 2};
    kernel.answer_after[c.host] = c.answer_ms;
    const SweepRun run = Sweep(kernel, Slash20(), 600);
    EXPECT_EQ(run.found.count(c.host), c.found ? 1u : 0u) << c.host << " after " << c.answer_ms;
    // A device that answers too late was still asked, so it counts as silent and not as unchecked.
    EXPECT_TRUE(run.unchecked.empty()) << run.reason;
  }
}

// Listening ends after 300 ms, but an unresolved entry cannot be evicted before 3000 ms. The next
// window has to wait for that, or the table would refuse entries.
TEST(NeighbourSweepKernelLinux, SilentAddressesHoldTheirRoomUntilTheKernelGivesUp) {
  FakeKernel kernel;
  kernel.resolve_ms = 3000;
  PlaceDevices(kernel);
  const SweepRun run = Sweep(kernel, Slash20(), 300);
  EXPECT_EQ(run.found, kernel.devices);
  EXPECT_TRUE(run.unchecked.empty()) << run.reason;
  EXPECT_EQ(kernel.refused, 0);
  EXPECT_LE(kernel.most_in_flight, 768u);
  // Six windows of the table: five waits for the kernel to give up, then the last window.
  const int64_t floor = 5 * 3000 + 300;
  EXPECT_GE(run.took_ms, floor);
  // The floor is 15300 ms, and a tenth more allows up to 16830 ms for sending and for noticing
  // that room is free.
  EXPECT_LE(run.took_ms, floor * 11 / 10);
}

TEST(NeighbourSweepKernelLinux, TheTableIsReadWholeOnlyToConfirmNewEntries) {
  FakeKernel kernel;
  kernel.resolve_ms = 3000;
  PlaceDevices(kernel);
  const SweepRun run = Sweep(kernel, Slash20(), 600);
  EXPECT_EQ(run.found, kernel.devices);
  // About one read per wave of triggers, where a look every few milliseconds makes thousands.
  EXPECT_LE(kernel.whole_reads, 40) << run.took_ms << " ms";
}

TEST(NeighbourSweepKernelLinux, LostAnnouncementsAreMadeUpByWholeReads) {
  FakeKernel kernel;
  kernel.resolve_ms = 3000;
  // The model's change announcements do not arrive, so finding devices and noticing freed room
  // both have to work from reading the table.
  kernel.lose_changes = true;
  PlaceDevices(kernel);
  const SweepRun run = Sweep(kernel, Slash20(), 600);
  EXPECT_EQ(run.found, kernel.devices);
  EXPECT_TRUE(run.unchecked.empty()) << run.reason;
  EXPECT_EQ(kernel.refused, 0);
  // Losing them may cost at most a tenth over the 15600 ms, so the fallback may not wait much
  // longer than the kernel's own give-up time.
  EXPECT_LE(run.took_ms, (5 * 3000 + 600) * 11 / 10);
}

// RTM_NEWNEIGH for 10.77.0.240 on ifindex 2, REACHABLE, with its MAC; then RTM_DELNEIGH for
// 10.77.0.9, and the end of the dump.
const char kNewNeighbour[] =
    "48000000 1c00 0000 01000000 00000000"  // header: 72 bytes, RTM_NEWNEIGH
    "02 000000 02000000 0200 00 01"         // ndmsg: AF_INET, ifindex 2, REACHABLE
    "0800 0100 0a4d00f0"                    // NDA_DST
    "0a00 0200 025e91c36001 0000"           // NDA_LLADDR, padded
    "0800 0400 00000000"                    // NDA_PROBES (skipped)
    "0800 0100 0a4d00f1"                    // a second NDA_DST: the last one counts
    "0800 0000 00000000";                   // NDA_UNSPEC
// The 36 bytes are a 16-byte header, a 12-byte ndmsg and one 8-byte attribute. Header numbers are
// in little-endian order, while the address is in network order.
const char kDelNeighbour[] =
    "24000000 1d00 0000 02000000 00000000"  // header: 36 bytes, RTM_DELNEIGH
    "02 000000 02000000 2000 00 01"         // FAILED
    "0800 0100 0a4d0009";
// A 20-byte NLMSG_DONE with the multipart flag: the 16-byte header and a 4-byte status of zero.
const char kDone[] = "14000000 0300 0200 03000000 00000000 00000000";

// All three messages are in one buffer, so the parser must step from each to the next by its
// length. The end message changes the result to kDone and adds no entry.
TEST(NeighbourMessages, EntriesAreReadFromTheExactBytes) {
  const auto bytes = Hex(std::string(kNewNeighbour) + kDelNeighbour + kDone);
  std::vector<NeighbourChange> out;
  EXPECT_EQ(ParseNeighbourMessages(bytes.data(), bytes.size(), &out), NetlinkBatch::kDone);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].address, 0x0A4D00F1u);
  EXPECT_EQ(out[0].ifindex, 2);
  EXPECT_FALSE(out[0].gone);
  EXPECT_EQ(out[0].entry.state, NUD_REACHABLE);
  EXPECT_TRUE(out[0].entry.has_mac);
  // The attribute's length of 10 covers its 4-byte header and the six address bytes; the two bytes
  // of padding are not part of it.
  EXPECT_EQ(out[0].entry.mac, (MacBytes{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x01}));
  EXPECT_EQ(out[1].address, 0x0A4D0009u);
  EXPECT_TRUE(out[1].gone);
  EXPECT_EQ(out[1].entry.state, NUD_FAILED);
  EXPECT_FALSE(out[1].entry.has_mac);
}

// Broken framing or an error message gives kError, since the rest of the buffer cannot be relied
// on. A message that is merely of another kind or unusable is skipped and gives kMore.
TEST(NeighbourMessages, BrokenOrForeignMessagesAreNotBelieved) {
  struct Case {
    const char* what;
    std::string hex;
    NetlinkBatch batch;
    size_t entries;
  };
  std::string del;  // without the spaces, to be cut
  // Without spaces every byte is two digits, so offsets can be counted: the length is digits 0 to
  // 7, the type 8 to 11, the family 32 and 33, and the attributes begin at 32 + 24 = 56.
  for (const char* c = kDelNeighbour; *c; ++c) {
    if (*c != ' ') del += *c;
  }
  // The cases replace one field each. A length of 0xff is more than the 36 bytes given, and 8 is
  // less than the 16-byte header. An attribute length of 0x40 passes the 8 bytes left in its
  // message. In the last case, two stray bytes must not cost the whole entry before them.
  const Case cases[] = {
      {"a message longer than the datagram", "ff000000" + del.substr(8), NetlinkBatch::kError, 0},
      {"a header too short for itself", "08000000" + del.substr(8), NetlinkBatch::kError, 0},
      {"an IPv6 entry", del.substr(0, 32) + "0a" + del.substr(34), NetlinkBatch::kMore, 0},
      {"no ndmsg", "14000000 1c00 0000 01000000 00000000 02000000", NetlinkBatch::kMore, 0},
      {"an address of two bytes", del.substr(0, 32 + 24) + "0600 0100 0a4d 0000",
       NetlinkBatch::kMore, 0},
      {"an attribute past its message", del.substr(0, 32 + 24) + "4000 0100 0a4d0009",
       NetlinkBatch::kMore, 0},
      {"a link message", "24000000 1000" + del.substr(12), NetlinkBatch::kMore, 0},
      {"an error", "24000000 0200" + del.substr(12), NetlinkBatch::kError, 0},
      {"a trailing half header", del + "2400", NetlinkBatch::kMore, 1},
  };
  for (const Case& c : cases) {
    const auto bytes = Hex(c.hex);
    std::vector<NeighbourChange> out;
    EXPECT_EQ(ParseNeighbourMessages(bytes.data(), bytes.size(), &out), c.batch) << c.what;
    EXPECT_EQ(out.size(), c.entries) << c.what;
  }
  std::vector<NeighbourChange> out;
  // An empty datagram is an error and not a batch with more to come, so a reader does not go on
  // waiting on it.
  EXPECT_EQ(ParseNeighbourMessages(nullptr, 0, &out), NetlinkBatch::kError);
}

}  // namespace
}  // namespace kvr
