#include "shell_win/running_mark_win32.h"

#include <string>

namespace kvr {

namespace {

std::wstring Named(const wchar_t* space) {
  return std::wstring(space) + kAppRunningMutexName;
}

// A second program of ours opens the same mutex; an existing one that we may not open (another
// user's, in the global namespace) answers "access denied", which still means it exists.
bool Exists(const wchar_t* space) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, Named(space).c_str());
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  return GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace

RunningMark::RunningMark()
    : local_(CreateMutexW(nullptr, FALSE, Named(L"Local\\").c_str())),
      global_(CreateMutexW(nullptr, FALSE, Named(L"Global\\").c_str())) {}

RunningMark::~RunningMark() {
  if (global_ != nullptr) CloseHandle(global_);
  if (local_ != nullptr) CloseHandle(local_);
}

bool AppRunningMarkExists() {
  return Exists(L"Local\\") || Exists(L"Global\\");
}

}  // namespace kvr
