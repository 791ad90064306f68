// Saving a whole file in a folder of the test's own: new and replaced files, paths longer than
// MAX_PATH, and the failures that must leave the target as it was and nothing else behind.
#include "shell_win/save_file_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/text_win.h"

namespace kvr {
namespace {

// Checks saving whole files and forming long paths against the real file system. The fixture makes
// a fresh folder for each test, and made_ keeps the paths in the order they were recorded, so that
// TearDown can remove them backwards. Results are read with ReadWhole and Names instead of the
// code under test, which makes a damaged target or a leftover temporary file visible. A test must
// pass what it creates through Made, or TearDown reports it as left behind.
std::string ReadWhole(const std::wstring& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // Differs from an empty file, which gives an empty string.
  if (file == INVALID_HANDLE_VALUE) return "<none>";
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  // ReadFile succeeds with 0 bytes at the end of the file. The cap of 1000 chunks keeps a fault
  // from looping forever; the largest file here, 3 MiB and 7 bytes, needs at least 49.
  for (int i = 0; i < 1000 && ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0; ++i) {
    bytes.append(chunk, got);
  }
  CloseHandle(file);
  return bytes;
}

bool WriteWhole(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // The count is compared as well, so a partial write is not taken for success.
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  CloseHandle(file);
  return ok;
}

// The names in `folder`, sorted.
std::vector<std::wstring> Names(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  // A folder that cannot be searched gives the same empty list as an empty one.
  if (search == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileW has already delivered the first entry, so it is handled before FindNextFileW is
  // asked for more.
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found) && names.size() < 100);
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

class SaveFileWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    folder_ = std::wstring(temp) + L"kvr-save-test-" + std::to_wstring(GetCurrentProcessId()) +
              L"-" + std::to_wstring(GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
  }
  // Removes what the test made, by name: the files and folders it lists in made_ (innermost
  // last), then the folder.
  void TearDown() override {
    // Outer folders are recorded before what they hold, and a folder must be empty to be removed,
    // hence the reverse order.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      const std::wstring path = FileSystemPathWin32(*it);
      // DeleteFileW refuses a read-only file, so the attribute is cleared first.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // DeleteFileW fails on a folder, which then goes to RemoveDirectoryW. Failures pass here and
      // show up in the check of Names below.
      if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
    }
    EXPECT_EQ(Names(folder_), std::vector<std::wstring>{}) << "left behind";
    EXPECT_TRUE(RemoveDirectoryW(folder_.c_str()));
  }

  // Only records the path and creates nothing. Calling it before the creation means that cleanup
  // happens even if a later assertion ends the test.
  std::wstring Made(const std::wstring& name) {
    made_.push_back(folder_ + L"\\" + name);
    return made_.back();
  }

  std::wstring folder_;
  std::vector<std::wstring> made_;
};

TEST_F(SaveFileWin32Test, WritesNewFilesAndReplacesOldOnes) {
  std::string large(3 * 1024 * 1024 + 7, '\0');
  // Steps of 7 modulo 256 run through all byte values, among them NUL, CR and LF, so a text
  // conversion or a cut at NUL would show.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  struct Case {
    std::wstring name;
    std::string bytes;
  };
  // Order matters: the second devices.csv must replace the longer first one without leaving its
  // tail. The row with a NUL gives its length, 6, because a string built from the pointer alone
  // would end after "a".
  const Case cases[] = {
      {L"devices.csv", "IP,MAC\n192.168.1.7,00:1E:C0:12:34:56\n"},
      {L"devices.csv", "short"},  // replaces the longer one whole
      {L"empty.csv", ""},
      {L"bin\u00e4r \u4e2d.csv", std::string("a\0b\r\nc", 6)},
      {L"large.csv", large},
  };
  for (const Case& c : cases) {
    const std::wstring path = folder_ + L"\\" + c.name;
    if (std::find(made_.begin(), made_.end(), path) == made_.end()) Made(c.name);
    ASSERT_TRUE(SaveWholeFileWin32(WideToUtf8(path), c.bytes)) << WideToUtf8(c.name);
    EXPECT_EQ(ReadWhole(path), c.bytes) << WideToUtf8(c.name);
  }
  EXPECT_EQ(Names(folder_), (std::vector<std::wstring>{L"bin\u00e4r \u4e2d.csv", L"devices.csv",
                                                       L"empty.csv", L"large.csv"}))
      << "no temporary file is left";
}

TEST_F(SaveFileWin32Test, FailuresLeaveTheTargetAsItWasAndNothingBehind) {
  const std::wstring kept = Made(L"read-only.csv");
  ASSERT_TRUE(WriteWhole(kept, "old contents"));
  // Set after the contents are written, since WriteWhole could not open a read-only file for
  // writing.
  ASSERT_TRUE(SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::wstring folder_target = Made(L"a folder.csv");
  ASSERT_TRUE(CreateDirectoryW(folder_target.c_str(), nullptr));

  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"read-only target", WideToUtf8(kept)},
      {"a folder in the way", WideToUtf8(folder_target)},
      {"missing folder", WideToUtf8(folder_ + L"\\no such folder\\devices.csv")},
      {"a folder's name", WideToUtf8(folder_ + L"\\")},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SaveWholeFileWin32(c.path, "new contents")) << c.what;
  }
  EXPECT_EQ(ReadWhole(kept), "old contents");
  EXPECT_EQ(Names(folder_), (std::vector<std::wstring>{L"a folder.csv", L"read-only.csv"}));
  // Nothing may have been put inside the folder that stood in the target's place either.
  EXPECT_EQ(Names(folder_target), std::vector<std::wstring>{});
}

TEST_F(SaveFileWin32Test, PathsLongerThanMaxPathAreWritten) {
  // Folders of 100 characters, three deep: the file's path is beyond MAX_PATH.
  std::wstring relative;
  // Each pass adds one level: 100 letters, then a backslash before the next. The three levels and
  // "devices.csv" make 314 characters, even without the test folder's own path.
  for (const wchar_t letter : {L'a', L'b', L'c'}) {
    relative += std::wstring(100, letter);
    const std::wstring folder = Made(relative);
    ASSERT_TRUE(CreateDirectoryW(FileSystemPathWin32(folder).c_str(), nullptr));
    relative += L"\\";
  }
  const std::wstring path = Made(relative + L"devices.csv");
  ASSERT_GT(path.size(), static_cast<size_t>(MAX_PATH));
  // Gets the plain path, so the lengthened form is the saving code's own task. ReadWhole converts
  // nothing and needs it from the caller.
  ASSERT_TRUE(SaveWholeFileWin32(WideToUtf8(path), "long way down"));
  EXPECT_EQ(ReadWhole(FileSystemPathWin32(path)), "long way down");
}

TEST(FileSystemPathWin32Test, AbsoluteAndLongFormsAsNeeded) {
  wchar_t current[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
  ASSERT_GT(length, 0u);
  std::wstring here(current, length);
  // The root of a drive already ends in a backslash; other folders do not.
  if (here.back() != L'\\') here += L'\\';
  const std::wstring long_name(300, L'n');
  struct Case {
    std::wstring path, expected;
  };
  const Case cases[] = {
      {L"C:\\data\\devices.csv", L"C:\\data\\devices.csv"},
      {L"C:/data/./x/../devices.csv", L"C:\\data\\devices.csv"},
      {L"devices.csv", here + L"devices.csv"},
      {L"C:\\" + long_name, L"\\\\?\\C:\\" + long_name},
      {L"\\\\server\\share\\" + long_name, L"\\\\?\\UNC\\server\\share\\" + long_name},
      {L"\\\\?\\C:\\as\\it\\is", L"\\\\?\\C:\\as\\it\\is"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileSystemPathWin32(c.path), c.expected) << WideToUtf8(c.path);
  }
}

}  // namespace
}  // namespace kvr
