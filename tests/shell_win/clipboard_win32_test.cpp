// The clipboard for real: text put on it reads back as it was, its line ends as Windows keeps
// them while it is there.
#include "shell_win/clipboard_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "runtime/text_win.h"

namespace kvr {
namespace {

TEST(ClipboardLineEndsTest, LfBecomesCrLfAndBack) {
  struct Case {
    std::wstring plain, windows, back;  // back: what FromCrLf makes of `windows`
  };
  const Case cases[] = {
      {L"", L"", L""},
      {L"one line", L"one line", L"one line"},
      {L"a\nb", L"a\r\nb", L"a\nb"},
      {L"\n\n", L"\r\n\r\n", L"\n\n"},
      {L"end\n", L"end\r\n", L"end\n"},
      {L"already\r\nthere", L"already\r\nthere", L"already\nthere"},
      {L"lone\rcr", L"lone\rcr", L"lone\rcr"},
      {L"\r", L"\r", L"\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToCrLf(c.plain), c.windows) << WideToUtf8(c.plain);
    EXPECT_EQ(FromCrLf(WideToUtf8(c.windows)), WideToUtf8(c.back)) << WideToUtf8(c.plain);
  }
}

TEST(ClipboardWin32Test, TextReadsBackAsItWas) {
  ClipboardWin32 clipboard;
  const std::string texts[] = {
      "192.168.1.7",
      "192.168.1.7\tkVR-4\t00:1E:C0:12:34:56\tcaf\xC3\xA9 \xE4\xB8\xAD",
      "row one\nrow two\n",
      "",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(clipboard.Put(text)) << text;
    EXPECT_EQ(ClipboardTextWin32(), text);
  }
  // Through the port, and replacing what was there.
  clipboard.SetText("first");
  clipboard.SetText("second");
  EXPECT_EQ(ClipboardTextWin32(), "second");
}

TEST(ClipboardWin32Test, AnotherProgramsHoldEndsTheTriesInTime) {
  ClipboardWin32 clipboard;
  ASSERT_TRUE(clipboard.Put("before"));
  // Held open by another thread's window until the tries are over; they give up in time.
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(release, nullptr);
  bool opened = false;
  std::thread holder([&] {
    HWND other = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    opened = other != nullptr && OpenClipboard(other);
    SetEvent(held);
    WaitForSingleObject(release, 10000);
    if (opened) CloseClipboard();
    if (other != nullptr) DestroyWindow(other);
  });
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  const ULONGLONG start = GetTickCount64();
  const bool put = clipboard.Put("while held");
  const ULONGLONG took = GetTickCount64() - start;
  SetEvent(release);
  holder.join();
  CloseHandle(held);
  CloseHandle(release);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(put);
  EXPECT_GE(
      took,
      static_cast<ULONGLONG>((ClipboardWin32::kOpenTries - 1) * ClipboardWin32::kOpenPauseMs) / 2)
      << "it was tried more than once";
  EXPECT_LT(took, 5000u);
  EXPECT_EQ(ClipboardTextWin32(), "before");
}

}  // namespace
}  // namespace kvr
