#pragma once
// The mark that the desktop program is running: named mutexes held for the program's life, in
// the session's namespace and in the global one (another user's session on the same PC). The
// installer and the uninstaller look for them and refuse to replace or remove the programs while
// one exists (cmake/windows-installer.nsi; the name reaches it from the build).

#include <windows.h>

namespace kvr {

// The mutexes' name, without the namespace prefix ("Local\", "Global\").
inline constexpr wchar_t kAppRunningMutexName[] = L"kvr-ip-scanner-app";

class RunningMark {
 public:
  RunningMark();
  ~RunningMark();
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

  // Whether the mark is held in the session's namespace (the global one may be refused, for
  // instance when another user's program already holds it).
  bool Held() const { return local_ != nullptr; }

 private:
  HANDLE local_ = nullptr;
  HANDLE global_ = nullptr;
};

// Whether some program holds the mark (in either namespace), as the installer asks.
bool AppRunningMarkExists();

}  // namespace kvr
