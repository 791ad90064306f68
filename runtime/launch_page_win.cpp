// The launch page on Windows: a file in a fresh folder of the user's local application data (else
// the temporary folder) whose access list lets only this user in, inherited from nothing.

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <atomic>
#include <cwchar>
#include <memory>
#include <string>

#include "runtime/launch_page_win.h"

#include "runtime/launch_page.h"
#include "runtime/platform.h"
#include "runtime/text_win.h"

namespace kvr {

namespace {

// A security descriptor made from OwnerOnlySddl(), or null. Freed with LocalFree.
PSECURITY_DESCRIPTOR OwnerOnlyDescriptor() {
  const std::wstring sddl = OwnerOnlySddl();
  if (sddl.empty()) return nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

std::wstring LaunchBase() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local != nullptr && *local != L'\0') return local;
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  std::wstring base(temp, length);
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  return base;
}

std::wstring FreshName() {
  static std::atomic<unsigned> counter{0};
  wchar_t name[64] = {};
  std::swprintf(name, 64, L"kvr-launch-%lx-%llx-%x", GetCurrentProcessId(),
                static_cast<unsigned long long>(GetTickCount64()), counter++);
  return name;
}

class LaunchPageWin : public LaunchPage {
 public:
  explicit LaunchPageWin(std::string_view url) {
    const std::wstring base = LaunchBase();
    PSECURITY_DESCRIPTOR descriptor = OwnerOnlyDescriptor();
    if (base.empty() || descriptor == nullptr) {
      if (descriptor != nullptr) LocalFree(descriptor);
      return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // A folder that is already there (someone else's among them) is never used.
    for (int attempt = 0; attempt < 16 && dir_.empty(); ++attempt) {
      const std::wstring dir = base + L"\\" + FreshName();
      if (CreateDirectoryW(dir.c_str(), &attributes)) dir_ = dir;
    }
    if (!dir_.empty()) Write(dir_ + L"\\dashboard.html", url, &attributes);
    LocalFree(descriptor);
  }
  ~LaunchPageWin() override {
    if (!path_.empty()) DeleteFileW(path_.c_str());
    if (!dir_.empty()) RemoveDirectoryW(dir_.c_str());
  }
  LaunchPageWin(const LaunchPageWin&) = delete;
  LaunchPageWin& operator=(const LaunchPageWin&) = delete;

  const std::string& Path() const override { return path_utf8_; }

 private:
  void Write(const std::wstring& path, std::string_view url, SECURITY_ATTRIBUTES* attributes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string page = LaunchPageText(url);
    DWORD written = 0;
    const bool ok =
        WriteFile(file, page.data(), static_cast<DWORD>(page.size()), &written, nullptr) &&
        written == page.size();
    CloseHandle(file);
    if (!ok) {
      DeleteFileW(path.c_str());
      return;
    }
    path_ = path;
    path_utf8_ = WideToUtf8(path);
  }

  std::wstring dir_;
  std::wstring path_;
  std::string path_utf8_;
};

}  // namespace

std::wstring OwnerOnlySddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(new BYTE[size > 0 ? size : 1]);
  const bool got = size > 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  CloseHandle(token);
  if (!got) return {};
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
    return {};
  }
  std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")";
  LocalFree(sid);
  return sddl;
}

std::unique_ptr<LaunchPage> MakeLaunchPage(std::string_view url) {
  auto page = std::make_unique<LaunchPageWin>(url);
  if (page->Path().empty()) return nullptr;
  return page;
}

}  // namespace kvr
