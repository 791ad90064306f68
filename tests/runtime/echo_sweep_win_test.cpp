// Windows: the echo sweep's schedule, against a model of the system's ICMP on virtual time. Each
// request ends by its own time-out, or with a reply when its target answers in time; the system
// may hold only so many requests at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "runtime/icmp_echo_win.h"

namespace kvr {
namespace {

using Clock = EchoSweepPorts::Clock;
using std::chrono::milliseconds;

constexpr int kGapMs = 100;
constexpr int kTimeoutMs = 500;

struct EchoModel {
  Clock::time_point start{};
  Clock::time_point now{};
  std::map<size_t, int> answers_after_ms;  // targets that answer, this long after a request
  size_t refuse_beyond = SIZE_MAX;         // requests refused while this many are in flight

  struct Flight {
    size_t target;
    Clock::time_point ends;
    bool answered;
  };
  std::vector<Flight> flying;
  std::map<size_t, std::vector<int>> sent_at_ms;  // each target's requests, ms from the start
  size_t most_in_flight = 0;
  size_t refused = 0;

  int Ms(Clock::time_point t) const {
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(t - start).count());
  }

  EchoSweepPorts Ports() {
    EchoSweepPorts p;
    p.now = [this] { return now; };
    p.send = [this](size_t target, int timeout_ms) {
      if (flying.size() >= refuse_beyond) {
        ++refused;
        return false;
      }
      sent_at_ms[target].push_back(Ms(now));
      const auto it = answers_after_ms.find(target);
      const bool answers = it != answers_after_ms.end() && it->second <= timeout_ms;
      flying.push_back({target, now + milliseconds(answers ? it->second : timeout_ms), answers});
      most_in_flight = std::max(most_in_flight, flying.size());
      return true;
    };
    p.wait = [this](int ms, std::vector<EchoEnd>* ended) {
      now += milliseconds(ms);
      if (ended == nullptr) return;
      std::erase_if(flying, [&](const Flight& f) {
        if (f.ends > now) return false;
        ended->push_back({f.target, f.answered});
        return true;
      });
    };
    return p;
  }
};

// A /24 as the desktop scan pings it: 253 hosts, 12 of them answering, two echoes 100 ms apart.
EchoModel ScanOfASubnet() {
  EchoModel m;
  for (size_t t = 10; t < 22; ++t) m.answers_after_ms[t] = 30;
  return m;
}

TEST(EchoSweepWinTest, TheSecondEchoGoesOutAGapAfterTheFirstNotAfterTheWholeFirstBatch) {
  EchoModel m = ScanOfASubnet();
  const auto answered = RunEchoSweep(253, 2, kGapMs, kTimeoutMs, m.Ports());
  for (size_t t = 0; t < 253; ++t) {
    const bool answers = m.answers_after_ms.count(t) > 0;
    ASSERT_EQ(answered[t], answers) << t;
    const auto& sent = m.sent_at_ms[t];
    if (answers) {
      EXPECT_EQ(sent.size(), 1u) << t;  // answered: never asked again
      continue;
    }
    ASSERT_EQ(sent.size(), 2u) << t;
    EXPECT_GE(sent[1] - sent[0], kGapMs) << t;
    EXPECT_LE(sent[1], kGapMs + 2 * kEchoPollMs) << t;
  }
  // As on Linux, the passes share one window: the gap, then the last echo's time-out.
  EXPECT_LE(m.Ms(m.now), kGapMs + kTimeoutMs + 2 * kEchoPollMs);
}

// A reply counts while the window is open, whichever echo it answers (as on Linux, where the
// sweep listens until the last echo's time-out): a host that takes 550 ms is found, one that
// takes longer than the window is not.
TEST(EchoSweepWinTest, AReplyCountsUntilTheWindowEnds) {
  struct Case {
    int answers_after_ms;
    bool found;
  };
  for (const Case c : {Case{450, true}, Case{550, true}, Case{650, false}}) {
    EchoModel m;
    m.answers_after_ms[3] = c.answers_after_ms;
    const auto answered = RunEchoSweep(8, 2, kGapMs, kTimeoutMs, m.Ports());
    EXPECT_EQ(answered[3], c.found) << c.answers_after_ms;
    EXPECT_EQ(std::count(answered.begin(), answered.end(), true), c.found ? 1 : 0);
    EXPECT_LE(m.Ms(m.now), kGapMs + kTimeoutMs + 2 * kEchoPollMs) << c.answers_after_ms;
  }
}

// More addresses than may be in flight at once: the sweep keeps to its limit, and an address
// whose first echo had to wait for a place still gets both echoes and its whole window.
TEST(EchoSweepWinTest, ARangeBeyondTheLimitGivesEveryAddressItsWholeWindow) {
  const size_t n = 3 * kEchoMaxInFlight;
  EchoModel m;
  m.answers_after_ms[0] = 450;
  m.answers_after_ms[n - 1] = 450;
  m.answers_after_ms[n / 2] = 30;
  const auto answered = RunEchoSweep(n, 2, kGapMs, kTimeoutMs, m.Ports());
  EXPECT_LE(m.most_in_flight, kEchoMaxInFlight);
  for (size_t t = 0; t < n; ++t) {
    const bool answers = m.answers_after_ms.count(t) > 0;
    ASSERT_EQ(answered[t], answers) << t;
    if (!answers) {
      ASSERT_EQ(m.sent_at_ms[t].size(), 2u) << t;
    }
  }
}

// A system that takes fewer requests at once than the sweep would send: what it refuses goes out
// once requests end, so no address loses an echo.
TEST(EchoSweepWinTest, RequestsTheSystemRefusesGoOutOnceOthersEnd) {
  EchoModel m = ScanOfASubnet();
  m.refuse_beyond = 100;
  const auto answered = RunEchoSweep(253, 2, kGapMs, kTimeoutMs, m.Ports());
  EXPECT_GT(m.refused, 0u);
  EXPECT_LE(m.most_in_flight, 100u);
  for (size_t t = 0; t < 253; ++t) {
    const bool answers = m.answers_after_ms.count(t) > 0;
    ASSERT_EQ(answered[t], answers) << t;
    ASSERT_EQ(m.sent_at_ms[t].size(), answers ? 1u : 2u) << t;
  }
}

TEST(EchoSweepWinTest, EndsOnceEveryAddressAnswered) {
  EchoModel m;
  for (size_t t = 0; t < 40; ++t) m.answers_after_ms[t] = 30;
  const auto answered = RunEchoSweep(40, 2, kGapMs, kTimeoutMs, m.Ports());
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), 40);
  EXPECT_LE(m.Ms(m.now), 30 + 2 * kEchoPollMs);
  for (size_t t = 0; t < 40; ++t) EXPECT_EQ(m.sent_at_ms[t].size(), 1u) << t;
}

}  // namespace
}  // namespace kvr
