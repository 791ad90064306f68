// The fleet dashboard's launcher on Windows with a stand-in server (fake_kvrctl_win.exe, built
// beside this test): the child's command line, its address opened, a second Open, Stop, and the
// errors for a missing program and one that ends at once. Waits run the real message loop, each
// bounded.
#include "shell_win/dashboard_launcher_win32.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/event_loop_win32.h"
#include "runtime/text_win.h"

namespace kvr {
namespace {

constexpr int kWaitMs = 20000;
constexpr char kFakeUrl[] = "http://127.0.0.1:8420/?token=0123456789abcdef";

struct RecordingOpener : UrlOpener {
  void Open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring own(path, length);
  return own.substr(0, own.find_last_of(L'\\'));
}

std::wstring Unique(const wchar_t* what) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + what + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64());
}

// Whether the process `pid` has ended (or is gone), waiting at most `ms`.
bool ProcessEnded(DWORD pid, DWORD ms) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
  DWORD code = 0;
  const bool still_active = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return ended && !still_active;
}

std::string ReadWhole(const std::wstring& path) {
  std::ifstream in(WideToUtf8(path), std::ios::binary);  // the path is ASCII
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DashboardLauncherWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = WideToUtf8(OwnFolder() + L"\\fake_kvrctl_win.exe");
    args_file_ = Unique(L"kvr-fake-args-") + L".txt";
    ASSERT_TRUE(SetEnvironmentVariableW(L"FAKE_KVRCTL_ARGS", args_file_.c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"FAKE_KVRCTL_MODE", nullptr));
  }
  void TearDown() override {
    launcher_.Stop();
    SetEnvironmentVariableW(L"FAKE_KVRCTL_ARGS", nullptr);
    SetEnvironmentVariableW(L"FAKE_KVRCTL_MODE", nullptr);
    DeleteFileW(args_file_.c_str());
  }

  // Runs the loop until `done`, at most kWaitMs; answers `done()`.
  bool WaitFor(const std::function<bool()>& done) {
    const int64_t end = loop_.NowMs() + kWaitMs;
    while (!done() && loop_.NowMs() < end) loop_.ProcessEventsFor(100, done);
    return done();
  }

  EventLoopWin32 loop_;
  RecordingOpener opener_;
  std::vector<std::string> errors_;
  DashboardLauncherWin32 launcher_{loop_, opener_,
                                   [this](const std::string& e) { errors_.push_back(e); }};
  std::string fake_;
  std::wstring args_file_;
};

TEST(CommandLineWin32Test, EveryArgumentComesBackAsItWasThroughCommandLineToArgvW) {
  struct Case {
    std::string argument;
    std::wstring quoted;
  };
  const Case cases[] = {
      {"serve", L"serve"},
      {"", L"\"\""},
      {"two words", L"\"two words\""},
      {"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {"C:\\dir\\", L"C:\\dir\\"},  // no quotes needed: backslashes stay as they are
      {"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {"a\\\"b", L"\"a\\\\\\\"b\""},
      {"tab\there", L"\"tab\there\""},
      {"caf\xC3\xA9", L"caf\u00e9"},
      {"\"", L"\"\\\"\""},
  };
  std::vector<std::string> arguments;
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteArgumentWin32(Utf8ToWide(c.argument)), c.quoted) << c.argument;
    arguments.push_back(c.argument);
  }
  const std::wstring line = CommandLineWin32(L"C:\\Program Files\\kvr\\kvrctl.exe", arguments);
  int count = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1);
  EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Program Files\\kvr\\kvrctl.exe");
  for (size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(WideToUtf8(parsed[i + 1]), arguments[i]) << i;
  }
  LocalFree(parsed);
}

TEST_F(DashboardLauncherWin32Test, StartsTheServerWithItsArgumentsAndOpensItsPage) {
  const std::vector<std::string> arguments = {
      "serve", "--port", "0", "two words", "say \"hi\" C:\\x\\", "caf\xC3\xA9"};
  launcher_.Open(fake_, arguments);
  ASSERT_TRUE(launcher_.Running());
  const DWORD pid = launcher_.ProcessId();
  EXPECT_NE(pid, 0u);
  ASSERT_TRUE(WaitFor([&] { return !opener_.opened.empty(); })) << "no address seen";
  EXPECT_EQ(opener_.opened, std::vector<std::string>{kFakeUrl});
  EXPECT_EQ(launcher_.Url(), kFakeUrl);
  EXPECT_TRUE(errors_.empty());

  std::string expected;
  for (const std::string& a : arguments) expected += a + "\n";
  EXPECT_EQ(ReadWhole(args_file_), expected);

  // In a job that ends it when the program goes.
  ASSERT_NE(launcher_.Job(), nullptr);
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[15];
  } ids{};
  ids.list.NumberOfAssignedProcesses = 16;
  ASSERT_TRUE(QueryInformationJobObject(launcher_.Job(), JobObjectBasicProcessIdList, &ids,
                                        sizeof ids, nullptr));
  // The child, and the console host the system may start for it (wine does).
  ASSERT_GE(ids.list.NumberOfProcessIdsInList, 1u);
  ASSERT_LE(ids.list.NumberOfProcessIdsInList, 16u);
  bool listed = false;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    listed = listed || ids.list.ProcessIdList[i] == pid;
  }
  EXPECT_TRUE(listed);

  // Open again: the same page again, no second server.
  ASSERT_TRUE(DeleteFileW(args_file_.c_str()));
  launcher_.Open(fake_, arguments);
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{kFakeUrl, kFakeUrl}));
  EXPECT_EQ(launcher_.ProcessId(), pid);
  loop_.ProcessEventsFor(300);
  EXPECT_EQ(GetFileAttributesW(args_file_.c_str()), INVALID_FILE_ATTRIBUTES)
      << "a second server was started";

  launcher_.Stop();
  EXPECT_FALSE(launcher_.Running());
  EXPECT_EQ(launcher_.ProcessId(), 0u);
  EXPECT_TRUE(launcher_.Url().empty());
  EXPECT_TRUE(ProcessEnded(pid, 5000));
  loop_.ProcessEventsFor(200);
  EXPECT_TRUE(errors_.empty()) << "a stop is no error";
  EXPECT_EQ(opener_.opened.size(), 2u);
}

TEST_F(DashboardLauncherWin32Test, EndingTheLauncherEndsTheServer) {
  DWORD pid = 0;
  {
    DashboardLauncherWin32 launcher(loop_, opener_,
                                    [this](const std::string& e) { errors_.push_back(e); });
    launcher.Open(fake_, {"serve"});
    ASSERT_TRUE(launcher.Running());
    pid = launcher.ProcessId();
    ASSERT_TRUE(WaitFor([&] { return !opener_.opened.empty(); }));
  }
  EXPECT_TRUE(ProcessEnded(pid, 5000));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(DashboardLauncherWin32Test, FailuresReachTheUserOnce) {
  struct Case {
    const char* name;
    std::string program;  // "" = the fake
    const wchar_t* mode;
    std::string error;
  };
  const std::string missing = WideToUtf8(Unique(L"kvr-no-such-") + L".exe");
  const Case cases[] = {
      {"missing program", missing, nullptr, kDashboardNotStarted},
      {"ends at once", "", L"exit", kDashboardNotStarted},
      {"no address", "", L"chatter", kDashboardNoAddress},
  };
  for (const Case& c : cases) {
    errors_.clear();
    opener_.opened.clear();
    SetEnvironmentVariableW(L"FAKE_KVRCTL_MODE", c.mode);
    launcher_.Open(c.program.empty() ? fake_ : c.program, {"serve"});
    const DWORD pid = launcher_.ProcessId();
    ASSERT_TRUE(WaitFor([&] { return !errors_.empty() && !launcher_.Running(); })) << c.name;
    loop_.ProcessEventsFor(200);
    EXPECT_EQ(errors_, std::vector<std::string>{c.error}) << c.name;
    EXPECT_TRUE(opener_.opened.empty()) << c.name;
    if (pid != 0) {
      EXPECT_TRUE(ProcessEnded(pid, 5000)) << c.name;
    }
  }
}

TEST_F(DashboardLauncherWin32Test, WithoutKvrctlTheUserIsTold) {
  // Nothing beside this test, and a PATH of one empty folder.
  ASSERT_EQ(GetFileAttributesW((OwnFolder() + L"\\kvrctl.exe").c_str()), INVALID_FILE_ATTRIBUTES);
  const std::wstring empty = Unique(L"kvr-empty-path-");
  ASSERT_TRUE(CreateDirectoryW(empty.c_str(), nullptr));
  wchar_t old_path[32768];
  const DWORD old_length = GetEnvironmentVariableW(L"PATH", old_path, 32768);
  ASSERT_GT(old_length, 0u);
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", empty.c_str()));
  EXPECT_EQ(FindKvrctlWin32(), "");
  launcher_.Open("", {"serve"});
  EXPECT_EQ(errors_, std::vector<std::string>{kDashboardNotFound});
  EXPECT_FALSE(launcher_.Running());

  // One on the PATH is found there.
  const std::wstring on_path = empty + L"\\kvrctl.exe";
  ASSERT_TRUE(CopyFileW(Utf8ToWide(fake_).c_str(), on_path.c_str(), TRUE));
  EXPECT_EQ(FindKvrctlWin32(), WideToUtf8(on_path));
  errors_.clear();
  launcher_.Open("", {"serve"});
  EXPECT_TRUE(WaitFor([&] { return !opener_.opened.empty(); }));
  EXPECT_TRUE(errors_.empty());
  launcher_.Stop();

  SetEnvironmentVariableW(L"PATH", old_path);
  EXPECT_TRUE(DeleteFileW(on_path.c_str()));
  EXPECT_TRUE(RemoveDirectoryW(empty.c_str()));
}

}  // namespace
}  // namespace kvr
