// Windows: resolving through the neighbour table and the sweep over it, against a model of the
// system's table on virtual time. The table has a fixed room; an address triggered while it is
// full gets no entry at all. Every address must end found, silent (asked, no answer) or reported
// as not checked: an address the table never held is never taken for a silent one.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/arp_resolver_win.h"
#include "runtime/neighbour_sweep_win.h"
#include "tests/runtime/fake_table_win.h"

namespace kvr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using fake_table::kBase;
using fake_table::MacOf;
using fake_table::TableModel;

std::vector<uint32_t> Hosts(size_t count) {
  std::vector<uint32_t> hosts;
  for (size_t i = 1; i <= count; ++i) hosts.push_back(kBase + static_cast<uint32_t>(i));
  return hosts;
}

TEST(NeighbourTableWinTest, EveryAddressEndsFoundSilentOrUncheckedAndNeverSilentWithoutAnEntry) {
  struct Case {
    const char* what;
    size_t hosts;
    size_t room;
    int forget_ms;
    size_t expect_unchecked;  // SIZE_MAX: some, not known ahead
  };
  const Case cases[] = {
      {"a table with room for all", 40, 1024, 3000, 0},
      // Failed entries go soon: the addresses without room are asked again and fit then.
      {"a small table that frees up", 60, 32, 120, 0},
      // Failed entries stay beyond the retries: what never found room is reported, not dropped.
      {"a small table that stays full", 60, 16, 100000, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableModel model;
    model.room = c.room;
    model.forget_ms = c.forget_ms;
    const auto hosts = Hosts(c.hosts);
    for (size_t i = 0; i < hosts.size(); i += 7) model.present.insert(hosts[i]);
    TableResolution r;
    ResolveThroughTable(hosts, {}, 1500, 1, model.Ports(), &r);
    ASSERT_EQ(r.outcomes.size(), hosts.size());
    ASSERT_EQ(r.macs.size(), hosts.size());
    size_t unchecked = 0;
    for (size_t i = 0; i < hosts.size(); ++i) {
      const uint32_t a = hosts[i];
      const bool held = model.ever_held.count(a) > 0;
      switch (r.outcomes[i]) {
        case NeighbourOutcome::kFound:
          EXPECT_TRUE(model.present.count(a)) << i;
          EXPECT_EQ(r.macs[i], MacOf(a)) << i;
          break;
        case NeighbourOutcome::kSilent:
          EXPECT_FALSE(model.present.count(a)) << i;
          EXPECT_TRUE(held) << i << ": silent without ever being in the table";
          EXPECT_EQ(r.macs[i], kMacNotFound);
          break;
        case NeighbourOutcome::kUnchecked:
          EXPECT_FALSE(held) << i << ": it was asked";
          EXPECT_EQ(model.triggers[a], kTableMaxTriggers) << i;
          ++unchecked;
          break;
      }
      // A present host the table held is always found.
      if (model.present.count(a) && held) {
        EXPECT_EQ(r.outcomes[i], NeighbourOutcome::kFound) << i;
      }
    }
    EXPECT_EQ(unchecked, c.expect_unchecked);
    EXPECT_EQ(r.unchecked_reason.empty(), unchecked == 0) << r.unchecked_reason;
    if (unchecked > 0) {
      EXPECT_EQ(r.unchecked_reason, "no room in the neighbour table");
    }
  }
}

TEST(NeighbourTableWinTest, WhatCannotBeAskedIsUncheckedAndSettledAddressesStayAsTheyAre) {
  TableModel model;
  const auto hosts = Hosts(6);
  model.present = {hosts[0], hosts[3]};
  model.refuse_send = {hosts[3], hosts[4]};
  TableResolution r;
  r.macs.assign(hosts.size(), kMacNotFound);
  r.outcomes.assign(hosts.size(), NeighbourOutcome::kSilent);
  r.macs[5] = MacBytes{1, 2, 3, 4, 5, 6};  // our own address
  r.outcomes[5] = NeighbourOutcome::kFound;
  ResolveThroughTable(hosts, {false, false, false, false, false, true}, 500, 1, model.Ports(), &r);
  const std::vector<NeighbourOutcome> want = {
      NeighbourOutcome::kFound,     NeighbourOutcome::kSilent,    NeighbourOutcome::kSilent,
      NeighbourOutcome::kUnchecked, NeighbourOutcome::kUnchecked, NeighbourOutcome::kFound};
  EXPECT_EQ(r.outcomes, want);
  EXPECT_EQ(r.macs[5], (MacBytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.unchecked_reason, "the request could not be sent");
  EXPECT_EQ(model.triggers.count(hosts[5]), 0u);

  // A table that cannot be read leaves everything unchecked, nothing silent.
  TableModel broken;
  broken.unreadable = true;
  TableResolution none;
  ResolveThroughTable(hosts, {}, 500, 1, broken.Ports(), &none);
  EXPECT_EQ(none.outcomes,
            std::vector<NeighbourOutcome>(hosts.size(), NeighbourOutcome::kUnchecked));
  EXPECT_EQ(none.unchecked_reason, "the neighbour table cannot be read");
}

TEST(NeighbourTableWinTest, TheSweepReportsByIndexWhatNoPassCouldCheck) {
  // 300 hosts in one resolution, the passes and the window handed down. Index 5 and 200 are
  // never checked.
  const auto hosts = Hosts(300);
  int calls = 0;
  auto resolve = [&](const std::vector<uint32_t>& all, uint32_t, int timeout_ms, int passes) {
    ++calls;
    EXPECT_EQ(all, hosts);
    EXPECT_EQ(timeout_ms, 100);
    EXPECT_EQ(passes, 2);
    TableResolution r;
    r.macs.assign(all.size(), kMacNotFound);
    r.outcomes.assign(all.size(), NeighbourOutcome::kSilent);
    for (size_t k = 0; k < all.size(); ++k) {
      if (k == 5 || k == 200) {
        r.outcomes[k] = NeighbourOutcome::kUnchecked;
        r.unchecked_reason = "no room in the neighbour table";
      } else if (k % 50 == 0) {
        r.outcomes[k] = NeighbourOutcome::kFound;
        r.macs[k] = MacOf(all[k]);
      }
    }
    r.outcomes.resize(299);  // the last one has no answer: nobody asked it
    return r;
  };
  NeighbourSweepWin sweep(resolve);
  std::string error;
  ASSERT_TRUE(sweep.Start(hosts, 0, 100, 2, &error)) << error;
  std::vector<SweepAnswer> answers;
  EXPECT_FALSE(sweep.Next(0, &answers));
  EXPECT_FALSE(sweep.Next(0, &answers));
  EXPECT_EQ(calls, 1);
  std::vector<size_t> found;
  for (const auto& a : answers) {
    found.push_back(a.index);
    EXPECT_EQ(a.mac, MacOf(hosts[a.index]));
  }
  EXPECT_EQ(found, (std::vector<size_t>{0, 50, 100, 150, 250}));
  EXPECT_EQ(sweep.Unchecked(), (std::vector<size_t>{5, 200, 299}));
  EXPECT_EQ(sweep.UncheckedReason(), "no room in the neighbour table");
}

// Runs a resolution of `count` hosts on the model; every seventh is present. Answers how long it
// took.
milliseconds Resolve(TableModel& model, size_t count, int timeout_ms, int passes,
                     TableResolution* r) {
  const auto hosts = Hosts(count);
  for (size_t i = 0; i < hosts.size(); i += 7) model.present.insert(hosts[i]);
  const auto start = model.now;
  ResolveThroughTable(hosts, {}, timeout_ms, passes, model.Ports(), r);
  return std::chrono::duration_cast<milliseconds>(model.now - start);
}

TEST(NeighbourTableWinTest, ARangeTheTableHoldsTakesOneWindowThePassesShareIt) {
  struct Case {
    size_t hosts;
    int timeout_ms, passes;
  };
  const Case cases[] = {{254, 600, 2}, {254, 600, 1}, {254, 100, 2}, {40, 1500, 3}};
  for (const Case& c : cases) {
    TableModel model;
    model.room = 256;
    model.fail_ms = 3000;  // Windows gives up after three requests a second apart
    TableResolution r;
    const auto took = Resolve(model, c.hosts, c.timeout_ms, c.passes, &r);
    EXPECT_GE(took, milliseconds(c.timeout_ms)) << c.hosts << "/" << c.timeout_ms;
    EXPECT_LE(took, milliseconds(c.timeout_ms + 2 * kTablePollMs))
        << c.hosts << "/" << c.timeout_ms;
    for (size_t i = 0; i < c.hosts; ++i) {
      const uint32_t a = kBase + static_cast<uint32_t>(i + 1);
      ASSERT_EQ(r.outcomes[i],
                model.present.count(a) ? NeighbourOutcome::kFound : NeighbourOutcome::kSilent)
          << i;
      // Found addresses are asked once; the others once per pass.
      EXPECT_EQ(model.triggers[a], model.present.count(a) ? 1 : c.passes) << i;
    }
  }
}

// Where the system never says that it gave up on an entry (wine), an entry without a MAC is
// taken for silent once a neighbour would have answered, not at the end of the whole window: the
// range takes half a second, not the three the desktop's scan allows. A host that answers within
// that time is still found; with a short window the window still ends it.
TEST(NeighbourTableWinTest, EntriesWhoseFailureIsNeverReportedEndOnceANeighbourWouldHaveAnswered) {
  struct Case {
    int timeout_ms, passes;
    int ends_after_ms;
  };
  const Case cases[] = {
      {3000, 1, kTableUnreportedAnswerMs}, {600, 2, kTableUnreportedAnswerMs}, {300, 1, 300}};
  for (const Case& c : cases) {
    TableModel model;
    model.room = 256;
    model.unreported = true;
    const auto hosts = Hosts(254);
    for (size_t i = 0; i < hosts.size(); i += 7) model.present.insert(hosts[i]);
    model.slow[hosts[7]] = 250;  // power save: answers late, within the time
    TableResolution r;
    const auto start = model.now;
    ResolveThroughTable(hosts, {}, c.timeout_ms, c.passes, model.Ports(), &r);
    const auto took = std::chrono::duration_cast<milliseconds>(model.now - start);
    EXPECT_GE(took, milliseconds(c.ends_after_ms)) << c.timeout_ms;
    EXPECT_LE(took, milliseconds(c.ends_after_ms + 2 * kTablePollMs)) << c.timeout_ms;
    for (size_t i = 0; i < hosts.size(); ++i) {
      ASSERT_EQ(r.outcomes[i], model.present.count(hosts[i]) ? NeighbourOutcome::kFound
                                                             : NeighbourOutcome::kSilent)
          << c.timeout_ms << " " << i;
    }
    EXPECT_EQ(r.macs[7], MacOf(hosts[7]));
  }
}

// After the desktop scan's ping sweep every address of the range has been asked by its echo:
// the resolution takes that echo for the address's trigger. Where the system never says that it
// gave up (wine), the entries of addresses pinged long enough ago end at the first look, with no
// trigger of their own; one pinged just now still has its time, and a host that answers late
// within it is found. Where the system reports its failures (a real PC), nothing ends later than
// the table says. An echo older than the window is not counted.
TEST(NeighbourTableWinTest, AnEchoSentLatelyCountsAsTheAddresssTrigger) {
  struct Case {
    const char* what;
    bool unreported;
    int echo_ms_ago;
    int ends_within_ms;
    bool triggered_again;
  };
  const Case cases[] = {
      {"wine, pinged 700 ms ago", true, 700, kTablePollMs, false},
      {"wine, pinged 200 ms ago", true, 200, kTableUnreportedAnswerMs - 200 + kTablePollMs, false},
      {"a real PC, pinged 700 ms ago", false, 700, 1000 - 700 + kTablePollMs, false},
      {"wine, pinged before the window", true, 5000, kTableUnreportedAnswerMs + kTablePollMs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableModel model;
    model.unreported = c.unreported;
    model.forget_ms = 100000;
    model.now = Clock::time_point{} + std::chrono::hours(1);
    const auto hosts = Hosts(253);
    for (size_t i = 0; i < hosts.size(); i += 21) model.present.insert(hosts[i]);
    model.slow[hosts[21]] = c.echo_ms_ago + 150;  // answers 150 ms from now
    for (uint32_t a : hosts) model.Echo(a, model.now - milliseconds(c.echo_ms_ago));
    TableResolution r;
    const auto start = model.now;
    ResolveThroughTable(hosts, {}, 3000, 1, model.Ports(), &r);
    const auto took = std::chrono::duration_cast<milliseconds>(model.now - start);
    EXPECT_LE(took, milliseconds(c.ends_within_ms));
    EXPECT_EQ(!model.triggers.empty(), c.triggered_again);
    for (size_t i = 0; i < hosts.size(); ++i) {
      // Late: a host whose answer comes after the wait is silent to this resolution.
      const bool late = i == 21 && took < milliseconds(150);
      const bool found = model.present.count(hosts[i]) > 0 && !late;
      ASSERT_EQ(r.outcomes[i], found ? NeighbourOutcome::kFound : NeighbourOutcome::kSilent) << i;
    }
  }
}

// The record the echo back end writes and the resolution reads: by address, the latest ask.
TEST(NeighbourTableWinTest, TheProcesssRecordOfAskedAddressesAnswersByAddress) {
  const uint32_t asked = kBase + 240;
  const auto before = Clock::now();
  NoteNeighbourAsked(asked);
  const auto at = NeighbourAskedAt(asked);
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, Clock::now());
  EXPECT_FALSE(NeighbourAskedAt(kBase + 241).has_value());
}

TEST(NeighbourTableWinTest, EntriesPastTheirWindowKeepTheirRoom) {
  // 1000 hosts and a table of 256: an address whose window is over still holds its entry until
  // the system gives up on it and forgets it.
  TableModel model;
  model.room = 256;
  model.fail_ms = 1000;
  model.forget_ms = 1200;
  std::set<uint32_t> refused;
  TableResolution r;
  const auto hosts = Hosts(1000);
  for (size_t i = 0; i < hosts.size(); i += 7) model.present.insert(hosts[i]);
  auto ports = model.Ports();
  const auto trigger = ports.trigger;
  ports.trigger = [&](uint32_t a) {
    model.Age();
    if (!model.entries.count(a) && model.entries.size() >= model.room) refused.insert(a);
    return trigger(a);
  };
  ResolveThroughTable(hosts, {}, 300, 2, ports, &r);
  EXPECT_TRUE(refused.empty()) << refused.size() << " triggers found the table full";
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(r.outcomes[i],
              model.present.count(hosts[i]) ? NeighbourOutcome::kFound : NeighbourOutcome::kSilent)
        << i;
  }
}

}  // namespace
}  // namespace kvr
