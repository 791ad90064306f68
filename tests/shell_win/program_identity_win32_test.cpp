// What the built programs say about themselves to Windows, read as Explorer and the loader read
// it: the version resource's names and numbers, and the application manifest's common controls,
// DPI awareness and execution level (with no supportedOS, so the system reports its version as
// it does today).
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvr_version.h"
#include "runtime/text_win.h"

namespace kvr {
namespace {

struct Program {
  const char* path;  // in the build tree, on wine's drive Z:
  const wchar_t* name;
  const char* description;
};

std::wstring WindowsPath(const char* unix_path) {
  std::wstring path = L"Z:" + Utf8ToWide(unix_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::string VersionString(const std::vector<char>& block, const wchar_t* key) {
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) return {};
  return WideToUtf8(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

// The manifest the loader reads (resource type 24, id 1), as text.
std::string Manifest(const std::wstring& path) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return {};
  std::string text;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL loaded = LoadResource(module, found)) {
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

TEST(ProgramIdentityTest, EveryProgramNamesItselfAndRunsAsInvokerWithCommonControls6) {
  const Program programs[] = {
      {KVR_IP_SCANNER_EXE, L"kvr-ip-scanner", "kVR IP Scanner"},
      {KVRCTL_EXE, L"kvrctl", "kVR IP Scanner command line"},
      {KVR_SIM_EXE, L"kvr-sim", "kVR device simulator"},
  };
  const std::string version = kVersion;
  for (const Program& p : programs) {
    const std::wstring path = WindowsPath(p.path);
    const std::string name = WideToUtf8(p.name);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << name << ": no version resource";
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data())) << name;
    EXPECT_EQ(VersionString(block, L"ProductName"), "kVR IP Scanner") << name;
    EXPECT_EQ(VersionString(block, L"CompanyName"), "kVR IP Scanner") << name;
    EXPECT_EQ(VersionString(block, L"FileDescription"), p.description) << name;
    EXPECT_EQ(VersionString(block, L"FileVersion"), version) << name;
    EXPECT_EQ(VersionString(block, L"ProductVersion"), version) << name;
    EXPECT_EQ(VersionString(block, L"OriginalFilename"), name + ".exe") << name;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_length = 0;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_length));
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, version) << name;
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP)) << name;

    const std::string manifest = Manifest(path);
    ASSERT_FALSE(manifest.empty()) << name << ": no manifest";
    for (const char* part :
         {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", "level=\"asInvoker\"",
          "uiAccess=\"false\"", ">PerMonitorV2, PerMonitor<", ">true/pm<"}) {
      EXPECT_NE(manifest.find(part), std::string::npos) << name << ": " << part;
    }
    EXPECT_EQ(manifest.find("supportedOS"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kvr
