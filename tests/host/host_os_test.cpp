/*
 * Checks how an OS version pair and a processor architecture number become the log lines and the
 * one-byte version code kept in the session. One table drives DescribeHostOs, a second drives
 * IsHost64Bit, and the last test sends both kinds of input through LogHostSystem with a session
 * and an in-memory log. The code is major * 10 + minor cut to eight bits, while the text shows the
 * uncut sum.
 */
#include "host/host_os.h"

#include <gtest/gtest.h>

#include "tests/support/memory_log.h"

namespace kvr {
namespace {

struct VersionCase {
  uint32_t major;
  uint32_t minor;
  const char* line;
  uint8_t code;
};

class DescribeHostOsTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DescribeHostOsTest, NamesTheVersionAndStoresTheCodeModulo256) {
  const VersionCase& c = GetParam();
  const HostOsDescription d = DescribeHostOs(c.major, c.minor);
  // The code alone does not identify a version: 4.10 gives 4 * 10 + 10 = 50 and so does 5.0. Only
  // the line tells them apart.
  EXPECT_EQ(d.line, c.line);
  EXPECT_EQ(d.os_version_code, c.code);
}

// 26.0 sums to 260 and is stored as 260 - 256 = 4; 10.22000 sums to 22100 and is stored as 84. The
// largest pair gives 4294967295 * 11 = 47244640245, so the sum needs 64-bit arithmetic; 245 is
// stored.
INSTANTIATE_TEST_SUITE_P(
    Versions, DescribeHostOsTest,
    ::testing::Values(
        VersionCase{10, 0, "Win 10 or Win 2016 Technical Preview -- Ver:10.0  (100)", 100},
        VersionCase{6, 3, "Win 8.1 or Win Server 2012 R2 -- Ver:6.3  (63)", 63},
        VersionCase{6, 2, "Win 8 or Win Server 2012 -- Ver:6.2  (62)", 62},
        VersionCase{6, 1, "Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)", 61},
        VersionCase{6, 0, "Win Vista or Win Server 2008 -- Ver:6.0  (60)", 60},
        VersionCase{5, 2,
                    "Win Server 2003 R2 or Win Home Server or Win Server 2003 or Win XP Pro x64 "
                    "Edition -- Ver:5.2  (52)",
                    52},
        VersionCase{5, 0, "Win 2000 -- Ver:5.0  (50)", 50},
        VersionCase{5, 1, "Win XP -- Ver:5.1  (51)", 51},
        VersionCase{4, 0, "Win NT -- Ver:4.0  (40)", 40},
        VersionCase{4, 10, "Win 98 -- Ver:4.10  (50)", 50},
        // The line keeps the full number; the stored code wraps.
        VersionCase{4, 90, "Win ME -- Ver:4.90  (130)", 130},
        VersionCase{6, 4, "(\xE6\x9C\xAA\xE7\x9F\xA5) -- Ver:6.4  (64)", 64},
        // A failed version query reads as 0.0.
        VersionCase{0, 0, "(\xE6\x9C\xAA\xE7\x9F\xA5) -- Ver:0.0  (0)", 0},
        VersionCase{26, 0, "(\xE6\x9C\xAA\xE7\x9F\xA5) -- Ver:26.0  (260)", 4},
        VersionCase{10, 22000, "(\xE6\x9C\xAA\xE7\x9F\xA5) -- Ver:10.22000  (22100)", 22100 % 256},
        // No overflow for absurd values.
        VersionCase{4294967295u, 4294967295u,
                    "(\xE6\x9C\xAA\xE7\x9F\xA5) -- Ver:4294967295.4294967295  (47244640245)",
                    static_cast<uint8_t>(47244640245ull % 256)}));

TEST(IsHost64BitTest, OnlyX64AndIa64Are64Bit) {
  struct Case {
    uint16_t architecture;
    bool is64;
  };
  for (const Case c : {Case{0, false}, Case{9, true}, Case{6, true}, Case{5, false},
                       Case{12, false}, Case{0xFFFF, false}}) {
    EXPECT_EQ(IsHost64Bit(c.architecture), c.is64) << c.architecture;
  }
}

TEST(LogHostSystemTest, WritesSystemThenBitnessAndStoresTheCode) {
  SessionState session;
  testing::MemoryLog log;
  LogHostSystem(OsFacts{6, 2, 0}, session, log);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Win 8 or Win Server 2012 -- Ver:6.2  (62)",
                                                 "Run in 32bit mode"}));
  EXPECT_EQ(session.OsVersionCode, 62);

  testing::MemoryLog log64;
  // The session is reused on purpose: the 62 left by the first call must be overwritten with 0. A
  // second log keeps the two runs' lines apart.
  LogHostSystem(OsFacts{0, 0, 9}, session, log64);
  EXPECT_EQ(log64.lines, (std::vector<std::string>{"(\xE6\x9C\xAA\xE7\x9F\xA5) -- Ver:0.0  (0)",
                                                   "Run in 64bit mode"}));
  EXPECT_EQ(session.OsVersionCode, 0);
}

}  // namespace
}  // namespace kvr
