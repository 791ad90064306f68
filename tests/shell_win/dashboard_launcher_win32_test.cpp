// The fleet dashboard's launcher on Windows with a stand-in server (fake_kvrctl_win.exe, built
// beside this test): the child's command line, its launch page opened (never the address with its
// token), a second Open, Stop, and the errors for a missing program and one that ends at once.
// Waits run the real message loop, each bounded.
#include "shell_win/dashboard_launcher_win32.h"
#include "shell_win/url_opener_win32.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/dashboard_output.h"
#include "runtime/event_loop_win32.h"
#include "runtime/launch_page.h"
#include "runtime/text_win.h"

namespace kvr {
namespace {

constexpr int kWaitMs = 20000;
constexpr char kFakeUrl[] = "http://127.0.0.1:8420/#token=0123456789abcdef";
constexpr char kFakeToken[] = "0123456789abcdef";

struct RecordingOpener : UrlOpener {
  void Open(const std::string& url) override { opened.push_back(url); }
  void OpenPage(const std::string& path) override { pages.push_back(path); }
  std::vector<std::string> opened;
  std::vector<std::string> pages;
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
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (text.size() < (1u << 20) && ReadFile(file, buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
    text.append(buffer, got);
  }
  CloseHandle(file);
  return text;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The address a launch page moves the browser on to (its refresh), empty when it has none.
std::string PageTarget(const std::string& page) {
  const std::string start = "content=\"0;url=";
  const size_t at = page.find(start);
  if (at == std::string::npos) return {};
  const size_t end = page.find('"', at + start.size());
  return end == std::string::npos ? std::string()
                                  : page.substr(at + start.size(), end - at - start.size());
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
  ASSERT_TRUE(WaitFor([&] { return !opener_.pages.empty(); })) << "no address seen";
  EXPECT_EQ(launcher_.Url(), kFakeUrl);
  EXPECT_TRUE(errors_.empty());
  // The shell is handed a launch page whose path holds no token; the page moves on to the
  // dashboard with it.
  EXPECT_TRUE(opener_.opened.empty());
  ASSERT_EQ(opener_.pages.size(), 1u);
  const std::string page = opener_.pages[0];
  EXPECT_EQ(page, launcher_.PagePath());
  EXPECT_EQ(page.find(kFakeToken), std::string::npos) << page;
  EXPECT_EQ(page.find("token"), std::string::npos) << page;
  EXPECT_TRUE(IsLocalPagePathWin32(page)) << page;
  EXPECT_EQ(ReadWhole(Utf8ToWide(page)), LaunchPageText(kFakeUrl));
  EXPECT_EQ(PageTarget(ReadWhole(Utf8ToWide(page))), kFakeUrl);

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
  EXPECT_EQ(opener_.pages, (std::vector<std::string>{page, page}));
  EXPECT_TRUE(opener_.opened.empty());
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
  EXPECT_EQ(opener_.pages.size(), 2u);
  // The page went with its server.
  EXPECT_FALSE(Exists(page)) << page;
  EXPECT_FALSE(Exists(page.substr(0, page.rfind('\\')))) << page;
}

TEST_F(DashboardLauncherWin32Test, EndingTheLauncherEndsTheServer) {
  DWORD pid = 0;
  {
    DashboardLauncherWin32 launcher(loop_, opener_,
                                    [this](const std::string& e) { errors_.push_back(e); });
    launcher.Open(fake_, {"serve"});
    ASSERT_TRUE(launcher.Running());
    pid = launcher.ProcessId();
    ASSERT_TRUE(WaitFor([&] { return !opener_.pages.empty(); }));
    ASSERT_TRUE(Exists(opener_.pages[0]));
  }
  EXPECT_FALSE(Exists(opener_.pages[0]));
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
      // Its reason in plain text, without the escape sequence's control character.
      {"says why", "", L"refuse",
       std::string(kDashboardNotStartedBecause) + "no dashboard [31mhere."},
  };
  for (const Case& c : cases) {
    errors_.clear();
    opener_.opened.clear();
    opener_.pages.clear();
    SetEnvironmentVariableW(L"FAKE_KVRCTL_MODE", c.mode);
    launcher_.Open(c.program.empty() ? fake_ : c.program, {"serve"});
    const DWORD pid = launcher_.ProcessId();
    ASSERT_TRUE(WaitFor([&] { return !errors_.empty() && !launcher_.Running(); })) << c.name;
    loop_.ProcessEventsFor(200);
    EXPECT_EQ(errors_, std::vector<std::string>{c.error}) << c.name;
    EXPECT_TRUE(opener_.opened.empty()) << c.name;
    EXPECT_TRUE(opener_.pages.empty()) << c.name;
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
  EXPECT_TRUE(WaitFor([&] { return !opener_.pages.empty(); }));
  EXPECT_TRUE(errors_.empty());
  launcher_.Stop();

  SetEnvironmentVariableW(L"PATH", old_path);
  EXPECT_TRUE(DeleteFileW(on_path.c_str()));
  EXPECT_TRUE(RemoveDirectoryW(empty.c_str()));
}

#ifdef KVRCTL_EXE
// The build's kvrctl.exe as this system names it (the build tree is on wine's drive Z:).
std::string BuiltKvrctl() {
  std::string path = std::string("Z:") + KVRCTL_EXE;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

#ifdef KVRCTL_SERVES
// One request to 127.0.0.1:`port` with `headers` (each ending in CRLF): the status of the answer,
// 0 when there was none.
int HttpStatus(uint16_t port, const std::string& headers) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  DWORD timeout_ms = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof timeout_ms);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request =
        "GET /api/devices HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    std::string answer;
    char buffer[4096];
    for (int got = 0; answer.size() < 65536 &&
                      (got = recv(s, buffer, static_cast<int>(sizeof buffer), 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(got));
    }
    // "HTTP/1.1 200 OK"
    if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12) {
      status = std::atoi(answer.substr(9, 3).c_str());
    }
  }
  closesocket(s);
  return status;
}
#endif

// The launcher with the build's own kvrctl.exe: where it serves, its page answers under the
// dashboard's rules until the launcher stops it; where it does not, the user is told why.
TEST_F(DashboardLauncherWin32Test, TheBuiltKvrctlServesUntilTheLauncherStopsIt) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  launcher_.Open(BuiltKvrctl(), {"serve", "--listen", "127.0.0.1:0", "--quiet"});
  ASSERT_TRUE(WaitFor([&] { return !opener_.pages.empty() || !errors_.empty(); }));
#ifdef KVRCTL_SERVES
  ASSERT_TRUE(errors_.empty()) << errors_.front();
  EXPECT_TRUE(opener_.opened.empty());
  const std::string page = opener_.pages.front();
  // The page moves on to the address the server printed: http://127.0.0.1:PORT/#token=TOKEN.
  const std::string url = PageTarget(ReadWhole(Utf8ToWide(page)));
  EXPECT_EQ(url, launcher_.Url());
  const size_t colon = url.find(':', 7);
  const size_t slash = url.find('/', colon);
  const int port = std::atoi(url.substr(colon + 1, slash - colon - 1).c_str());
  ASSERT_GT(port, 0) << url;
  ASSERT_EQ(url.substr(slash, 8), "/#token=") << url;
  const std::string token = url.substr(slash + 8);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(page.find(token), std::string::npos);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  EXPECT_EQ(HttpStatus(static_cast<uint16_t>(port), host), 401);
  EXPECT_EQ(HttpStatus(static_cast<uint16_t>(port), host + bearer), 200);
  EXPECT_EQ(HttpStatus(static_cast<uint16_t>(port), "Host: evil.example\r\n" + bearer), 403);
  EXPECT_EQ(
      HttpStatus(static_cast<uint16_t>(port), host + bearer + "Origin: http://evil.example\r\n"),
      403);

  const DWORD pid = launcher_.ProcessId();
  launcher_.Stop();
  EXPECT_TRUE(ProcessEnded(pid, 5000));
  EXPECT_EQ(HttpStatus(static_cast<uint16_t>(port), host + bearer), 0) << "still serving";
  EXPECT_FALSE(Exists(page));
  loop_.ProcessEventsFor(200);
  EXPECT_TRUE(errors_.empty());
#else
  ASSERT_TRUE(WaitFor([&] { return !launcher_.Running(); }));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_.front().rfind(kDashboardNotStartedBecause, 0), 0u) << errors_.front();
  EXPECT_NE(errors_.front().find("has no fleet dashboard"), std::string::npos) << errors_.front();
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(opener_.pages.empty());
#endif
  WSACleanup();
}
#endif

TEST(DashboardOutputWatchTest, TheServersLastReasonBeforeItsAddressIsTold) {
  struct Case {
    const char* name;
    std::vector<std::string> errors;
    std::string told;
  };
  const Case cases[] = {
      {"nothing said", {}, kDashboardNotStarted},
      {"other lines", {"GET / 200\n", "warning\n"}, kDashboardNotStarted},
      {"in pieces",
       {"kvrctl: cannot li", "sten on 127.0.0.1:8420 (in use?)\r\n"},
       std::string(kDashboardNotStartedBecause) + "cannot listen on 127.0.0.1:8420 (in use?)."},
      {"the last one",
       {"kvrctl: first\nkvrctl: second.\n"},
       std::string(kDashboardNotStartedBecause) + "second."},
      {"no line end",
       {"kvrctl: cut short"},
       std::string(kDashboardNotStartedBecause) + "cut short."},
  };
  for (const Case& c : cases) {
    DashboardOutputWatch watch;
    for (const std::string& e : c.errors) watch.Errors(e);
    EXPECT_EQ(watch.Ended(), c.told) << c.name;
  }
  // A long reason is cut, never inside a UTF-8 sequence.
  DashboardOutputWatch watch;
  std::string long_reason = "kvrctl: ";
  for (int i = 0; i < 300; ++i) long_reason += "\xC3\xA9";
  watch.Errors(long_reason + "\n");
  const std::string told = watch.Ended();
  const std::string reason = told.substr(std::string(kDashboardNotStartedBecause).size());
  EXPECT_EQ(reason.size(), 401u) << told;  // 200 whole characters and the full stop
  EXPECT_EQ(reason.substr(0, 4), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(reason.substr(reason.size() - 3), "\xC3\xA9.");
  // Once the page is known, later errors are the server's log and nothing is told at its end.
  DashboardOutputWatch serving;
  EXPECT_FALSE(serving.Output("http://127.0.0.1:9/#token=t\n").open_url.empty());
  serving.Errors("kvrctl: stopping\n");
  EXPECT_EQ(serving.Ended(), "");
}

}  // namespace
}  // namespace kvr
