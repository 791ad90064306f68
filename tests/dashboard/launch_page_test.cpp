// The launch page: the browser is handed a private file's path, never the address with its token.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/platform.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include "runtime/launch_page_win.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kvr::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "5f2a9c0e11d34b7788aa0c3e9d1f6b20";

std::string Address() {
  return std::string("http://127.0.0.1:8420/#token=") + kToken;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LaunchPageText, MovesOnToTheAddressAndNothingElse) {
  struct Case {
    std::string url;
    std::string in_attribute;  // the address as the page's attributes hold it
  };
  const Case cases[] = {
      {Address(), Address()},
      {"https://127.0.0.1:8420/", "https://127.0.0.1:8420/"},
      // Markup in an address stays inside its attributes.
      {"http://h/?a=1&b=<x>\"", "http://h/?a=1&amp;b=&lt;x&gt;&quot;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string page = LaunchPageText(c.url);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + c.in_attribute + "\">"),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"" + c.in_attribute + "\">"), std::string::npos);
    EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
    EXPECT_EQ(page.find("<x>"), std::string::npos);
  }
}

TEST(LaunchPage, APrivateFileWhosePathHoldsNoToken) {
  auto page = MakeLaunchPage(Address());
  ASSERT_NE(page, nullptr);
  const fs::path path = fs::u8path(page->Path());
  const fs::path dir = path.parent_path();
  EXPECT_EQ(page->Path().find(kToken), std::string::npos);
  EXPECT_EQ(page->Path().find("token"), std::string::npos);
  EXPECT_EQ(path.filename(), "dashboard.html");
  EXPECT_EQ(ReadAll(path), LaunchPageText(Address()));
#ifdef _WIN32
  // The folder is made with an access list for this user alone, inherited from nothing. (Wine
  // keeps no access lists of its own, so the list is checked as the folder is made with it.)
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buffer[512] = {};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  wchar_t* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid));
  EXPECT_EQ(OwnerOnlySddl(), std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")");
  LocalFree(sid);
  EXPECT_TRUE(fs::is_directory(dir));
#else
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Each page has a folder of its own, and both go with the page.
  auto second = MakeLaunchPage(Address());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(fs::u8path(second->Path()).parent_path(), dir);
  page.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(fs::u8path(second->Path())));
}

}  // namespace
}  // namespace kvr::testing
