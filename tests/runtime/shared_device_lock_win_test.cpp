// The devices' shared locks on Windows, run under wine or Windows: named mutexes of the session.
// Two holds contend in one process (a thread could otherwise take its own mutex again) and across
// processes (a copy of this test program holds the lock), and a holder that ends without letting go
// leaves the lock to the next taker.

// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/platform.h"
#include "runtime/shared_device_lock_win.h"

namespace kvr {
namespace {

constexpr uint32_t kDevice = (192u << 24) | (168u << 16) | (1u << 8) | 10u;
constexpr uint32_t kOther = (192u << 24) | (168u << 16) | (1u << 8) | 11u;
// The copy started as the other program holds kDevice and signals this event.
constexpr const wchar_t* kHeldEventVariable = L"KVR_TEST_LOCK_HELD_EVENT";

TEST(SharedDeviceLockWin, NamesAMutexOfTheSessionPerDevice) {
  EXPECT_EQ(SharedLockName(kDevice), L"Local\\kvr-ip-scanner-device-192.168.1.10");
}

TEST(SharedDeviceLockWin, TwoHoldsOfOneDeviceContendInOneProcess) {
  const auto locks = MakeSharedDeviceLocks();
  const auto others = MakeSharedDeviceLocks();
  std::string error;
  auto first = locks->TryLock(kDevice, &error);
  ASSERT_NE(first, nullptr) << error;
  // The same thread, and another one, are refused alike.
  EXPECT_EQ(locks->TryLock(kDevice, &error), nullptr);
  EXPECT_EQ(others->TryLock(kDevice, &error), nullptr);
  bool other_thread_refused = false;
  std::thread([&] { other_thread_refused = others->TryLock(kDevice, nullptr) == nullptr; }).join();
  EXPECT_TRUE(other_thread_refused);
  EXPECT_EQ(error, "") << "busy is no error";
  EXPECT_NE(others->TryLock(kOther, &error), nullptr) << error;
  first.reset();
  EXPECT_NE(others->TryLock(kDevice, &error), nullptr) << error;
}

// Runs only in the copy the next test starts: holds the device until it is ended.
TEST(SharedDeviceLockWin, HoldForTheOtherProgram) {
  wchar_t name[128] = {};
  if (GetEnvironmentVariableW(kHeldEventVariable, name, 128) == 0) {
    GTEST_SKIP() << "run by AnotherProcessHoldingTheDeviceMakesItBusyUntilItEnds";
  }
  auto held = MakeSharedDeviceLocks()->TryLock(kDevice, nullptr);
  ASSERT_NE(held, nullptr);
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  ASSERT_NE(event, nullptr);
  SetEvent(event);
  Sleep(120000);  // ended by the other side, never letting go by itself
}

TEST(SharedDeviceLockWin, AnotherProcessHoldingTheDeviceMakesItBusyUntilItEnds) {
  const std::wstring event_name =
      L"Local\\kvr-test-lock-held-" + std::to_wstring(GetCurrentProcessId());
  HANDLE held_event = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_NE(held_event, nullptr);
  ASSERT_TRUE(SetEnvironmentVariableW(kHeldEventVariable, event_name.c_str()));
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" --gtest_filter=SharedDeviceLockWin.HoldForTheOtherProgram";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child));
  SetEnvironmentVariableW(kHeldEventVariable, nullptr);
  const DWORD waited = WaitForSingleObject(held_event, 60000);
  if (waited == WAIT_OBJECT_0) {
    const auto locks = MakeSharedDeviceLocks();
    std::string error;
    EXPECT_EQ(locks->TryLock(kDevice, &error), nullptr);
    EXPECT_EQ(error, "");
    EXPECT_NE(locks->TryLock(kOther, &error), nullptr) << error;
    // Ended without letting go: the next taker gets it.
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, 30000);
    EXPECT_NE(locks->TryLock(kDevice, &error), nullptr) << error;
  } else {
    TerminateProcess(child.hProcess, 1);
    ADD_FAILURE() << "the other program did not take the lock";
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  CloseHandle(held_event);
}

}  // namespace
}  // namespace kvr
