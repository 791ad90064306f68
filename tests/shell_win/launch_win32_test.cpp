// The Windows desktop program's command line, its log copy, and the host line it logs at start
// from the system it runs on.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_os.h"
#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "runtime/platform.h"
#include "runtime/session_state.h"
#include "runtime/text_win.h"
#include "shell_win/launch_win32.h"

namespace kvr {
namespace {

// Tests what the desktop program does as it starts: reading its options, copying log lines to a
// file, and logging the host it runs on. The option and escaping tests are tables of input and
// expected output, so a new case is a new row. The file test opens one path twice in turn, and the
// second mirror must add to what the first wrote. The host test hands one set of OsFacts to
// LogHostSystem and checks both the captured lines and the session state against it.
struct OptionsCase {
  std::vector<std::string> args;
  // Rows fill the fields by position, so the order matters: {{"-v"}, false, false, true, "", ""}
  // expects verbose alone.
  bool help, version, verbose;
  std::string log_path;
  // Empty when the arguments are expected to parse.
  std::string error;
};

TEST(LaunchOptionsTest, ReadsTheSameOptionsAsOnLinux) {
  const OptionsCase cases[] = {
      {{}, false, false, false, "", ""},
      {{"-v"}, false, false, true, "", ""},
      {{"--log", "C:\\Temp\\kvr log.txt"}, false, false, false, "C:\\Temp\\kvr log.txt", ""},
      {{"--log=s\xC3\xBCpport.txt", "-v"}, false, false, true, "s\xC3\xBCpport.txt", ""},
      {{"--version"}, false, true, false, "", ""},
      {{"-h"}, true, false, false, "", ""},
      {{"--help"}, true, false, false, "", ""},
      {{"/?"}, true, false, false, "", ""},
      {{"--log"}, false, false, false, "", "Missing value after '--log'."},
      {{"--log="}, false, false, false, "", "Missing value after '--log'."},
      {{"--log", ""}, false, false, false, "", "Missing value after '--log'."},
      {{"--verbose"}, false, false, false, "", "Unknown option '--verbose'."},
      {{"-v", "192.168.1.16"}, false, false, true, "", "Unexpected value '192.168.1.16'."},
  };
  for (const OptionsCase& c : cases) {
    const LaunchOptions o = ParseLaunchOptions(c.args);
    // front() on an empty vector is undefined, so the row without arguments needs a label of its
    // own.
    const std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(o.help, c.help) << what;
    EXPECT_EQ(o.version, c.version) << what;
    EXPECT_EQ(o.verbose, c.verbose) << what;
    EXPECT_EQ(o.log_path, c.log_path) << what;
    EXPECT_EQ(o.error, c.error) << what;
  }
  EXPECT_NE(LaunchUsage().find("--log <file>"), std::string::npos);
}

TEST(LogMirrorWin32Test, TagsLinesAndEscapesControlCharacters) {
  // Control bytes and 0x7F become \x and two uppercase hex digits, so "two\nlines" stays one line
  // of the log. Bytes of UTF-8 text pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"Scan Start", "[Form3] Scan Start\n"},
      {"", "[Form3] \n"},
      {"two\nlines", "[Form3] two\\x0Alines\n"},
      {"tab\there\r\x7F", "[Form3] tab\\x09here\\x0D\\x7F\n"},
      {"caf\xC3\xA9", "[Form3] caf\xC3\xA9\n"},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(MirrorLine(form3::kWindow, line), text) << line;
}

TEST(LogMirrorWin32Test, AppendsToAFileWithANonAsciiName) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring dir =
      std::wstring(temp) + L"kvr-mirror-\u00e9\u4e2d-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  const std::wstring path = dir + L"\\s\u00fcpport.log";
  {
    // Destroyed at the end of its block, so the second mirror opens the path with no other one
    // alive.
    auto mirror = LogMirrorWin32::ToFile(WideToUtf8(path));
    ASSERT_TRUE(mirror->Ok());
    mirror->Write(form3::kWindow, "first");
  }
  {
    auto mirror = LogMirrorWin32::ToFile(WideToUtf8(path));
    ASSERT_TRUE(mirror->Ok());
    mirror->Write(form1::kWindow, "second");
  }
  std::string content;
  // Binary mode turns off newline translation, so a stray carriage return would fail the
  // comparison.
  if (std::FILE* f = _wfopen(path.c_str(), L"rb")) {
    char buffer[256];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    content.assign(buffer, n);
    std::fclose(f);
  }
  EXPECT_EQ(content, "[Form3] first\n[Form1] second\n");
  // The file goes first, because RemoveDirectoryW takes only an empty folder.
  EXPECT_TRUE(DeleteFileW(path.c_str()));
  EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));

  // A folder that does not exist: not Ok, and writing does nothing.
  auto missing = LogMirrorWin32::ToFile(WideToUtf8(dir + L"\\gone\\x.log"));
  EXPECT_FALSE(missing->Ok());
  missing->Write(form3::kWindow, "dropped");
}

class LinesLog : public DebugLog {
 public:
  // Copies the text, since the view need not stay valid after the call.
  void Append(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(HostLineWin32Test, ComesFromTheSystemsVersion) {
  const OsFacts facts = MakeOsFactsSource()->Read();
  SessionState session;
  LinesLog log;
  LogHostSystem(facts, session, log);
  // Stops the test on another count, as the indexes below would read past the end.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], DescribeHostOs(facts.major, facts.minor).line);
  EXPECT_EQ(log.lines[1], "Run in 64bit mode");
  // Wine's default prefix reports Windows 7; a real Windows 8 or later, 6.2 (no manifest).
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (wine) {
    EXPECT_EQ(log.lines[0], "Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)");
  }
  // Major 6 and minor 1 give 61.
  EXPECT_EQ(session.OsVersionCode, facts.major * 10 + facts.minor);
}

}  // namespace
}  // namespace kvr
