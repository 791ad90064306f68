/*
 * Describes the running system for the log and the session. LogHostSystem passes the version
 * numbers through DescribeHostOs, stores the resulting one-byte code in the session, then logs the
 * version line and the bitness line.
 */
#include "host/host_os.h"

#include <string_view>

namespace kvr {
namespace {

struct VersionName {
  uint32_t major;
  uint32_t minor;
  std::string_view name;
};

// First match wins.
constexpr VersionName kVersionNames[] = {
    {10, 0, "Win 10 or Win 2016 Technical Preview"},
    {6, 3, "Win 8.1 or Win Server 2012 R2"},
    {6, 2, "Win 8 or Win Server 2012"},
    {6, 1, "Win 7 or Win Server 2008 R2"},
    {6, 0, "Win Vista or Win Server 2008"},
    {5, 2, "Win Server 2003 R2 or Win Home Server or Win Server 2003 or Win XP Pro x64 Edition"},
    {5, 0, "Win 2000"},
    {5, 1, "Win XP"},
    {4, 0, "Win NT"},
    {4, 10, "Win 98"},
    {4, 90, "Win ME"},
};

// "(unknown)" in Chinese, U+672A U+77E5.
constexpr std::string_view kUnknownName = "(\xE6\x9C\xAA\xE7\x9F\xA5)";

constexpr uint16_t kArchitectureIa64 = 6;
constexpr uint16_t kArchitectureAmd64 = 9;

}  // namespace

// A name needs both numbers to match exactly; any other pair, such as 6.4, gets the unknown name
// but still its numbers and code. The 64-bit arithmetic keeps a large major from overflowing.
HostOsDescription DescribeHostOs(uint32_t major, uint32_t minor) {
  // The line shows the full number; only the stored code wraps at 256.
  const uint64_t code = uint64_t{major} * 10 + minor;
  std::string_view name = kUnknownName;
  for (const auto& v : kVersionNames) {
    if (v.major == major && v.minor == minor) {
      name = v.name;
      break;
    }
  }
  HostOsDescription d;
  d.line = std::string(name) + " -- Ver:" + std::to_string(major) + "." + std::to_string(minor) +
           "  (" + std::to_string(code) + ")";
  // The code does not identify a version uniquely: 4.10 and 5.0 both give 50.
  d.os_version_code = static_cast<uint8_t>(code % 256);
  return d;
}

bool IsHost64Bit(uint16_t architecture) {
  return architecture == kArchitectureAmd64 || architecture == kArchitectureIa64;
}

void LogHostSystem(const OsFacts& facts, SessionState& session, DebugLog& log) {
  const HostOsDescription d = DescribeHostOs(facts.major, facts.minor);
  session.OsVersionCode = d.os_version_code;
  log.Append(d.line);
  log.Append(IsHost64Bit(facts.architecture) ? "Run in 64bit mode" : "Run in 32bit mode");
}

}  // namespace kvr
