// clang-format off
#include <windows.h>
// clang-format on

#include "runtime/shared_device_lock_win.h"

#include <mutex>
#include <set>

#include "runtime/platform.h"
#include "runtime/text_win.h"

namespace kvr {

namespace {

// A thread may take a mutex it holds again; the devices this process holds are kept here so that
// a second hold is refused as it is on POSIX.
std::mutex& HeldMutex() {
  static std::mutex m;
  return m;
}
std::set<uint32_t>& Held() {
  static std::set<uint32_t> held;
  return held;
}

class SharedDeviceLockWin : public SharedDeviceLock {
 public:
  SharedDeviceLockWin(HANDLE handle, uint32_t address) : handle_(handle), address_(address) {}
  ~SharedDeviceLockWin() override {
    ReleaseMutex(handle_);
    CloseHandle(handle_);
    std::lock_guard lock(HeldMutex());
    Held().erase(address_);
  }
  SharedDeviceLockWin(const SharedDeviceLockWin&) = delete;
  SharedDeviceLockWin& operator=(const SharedDeviceLockWin&) = delete;

 private:
  HANDLE handle_;
  uint32_t address_;
};

class SharedDeviceLocksWin : public SharedDeviceLocks {
 public:
  std::unique_ptr<SharedDeviceLock> TryLock(uint32_t address, std::string* error) override {
    std::lock_guard lock(HeldMutex());
    if (Held().count(address) != 0) return nullptr;
    // Not inherited: a program started meanwhile does not get the handle.
    HANDLE handle = CreateMutexW(nullptr, FALSE, SharedLockName(address).c_str());
    if (handle == nullptr) {
      if (error) *error = "cannot make the device lock: " + WinErrorText(GetLastError());
      return nullptr;
    }
    const DWORD waited = WaitForSingleObject(handle, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      Held().insert(address);
      return std::make_unique<SharedDeviceLockWin>(handle, address);
    }
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (waited != WAIT_TIMEOUT && error) {
      *error = "cannot take the device lock: " + WinErrorText(code);
    }
    return nullptr;
  }
};

}  // namespace

std::wstring SharedLockName(uint32_t address) {
  return L"Local\\kvr-ip-scanner-device-" + std::to_wstring(address >> 24) + L"." +
         std::to_wstring((address >> 16) & 0xFF) + L"." + std::to_wstring((address >> 8) & 0xFF) +
         L"." + std::to_wstring(address & 0xFF);
}

std::unique_ptr<SharedDeviceLocks> MakeSharedDeviceLocks() {
  return std::make_unique<SharedDeviceLocksWin>();
}

}  // namespace kvr
