#include "shell_win/clipboard_win32.h"

#include <cstring>

#include "runtime/text_win.h"

namespace kvr {
namespace {

// OpenClipboard fails while another window has it open; that lasts moments.
bool OpenWithRetry(HWND owner) {
  for (int i = 0; i < ClipboardWin32::kOpenTries; ++i) {
    if (OpenClipboard(owner)) return true;
    Sleep(ClipboardWin32::kOpenPauseMs);
  }
  return false;
}

}  // namespace

std::wstring ToCrLf(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}

std::string FromCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

ClipboardWin32::ClipboardWin32(HWND owner) : owner_(owner) {
  if (owner_ == nullptr) {
    // Without a window, EmptyClipboard leaves the clipboard to nobody and SetClipboardData fails.
    own_window_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    owner_ = own_window_;
  }
}

ClipboardWin32::~ClipboardWin32() {
  if (own_window_ != nullptr) DestroyWindow(own_window_);
}

bool ClipboardWin32::Put(std::string_view text) {
  if (owner_ == nullptr || !OpenWithRetry(owner_)) return false;
  const std::wstring wide = ToCrLf(Utf8ToWide(text));
  const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  bool put = false;
  if (EmptyClipboard()) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory != nullptr) {
      if (void* data = GlobalLock(memory)) {
        std::memcpy(data, wide.c_str(), bytes);
        GlobalUnlock(memory);
        // The clipboard owns the memory once it takes it.
        put = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
      }
      if (!put) GlobalFree(memory);
    }
  }
  CloseClipboard();
  return put;
}

std::optional<std::string> ClipboardTextWin32() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenWithRetry(nullptr)) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE memory = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* data = static_cast<const wchar_t*>(GlobalLock(memory))) {
      // Bounded by the block's size, whether or not the text ends in a NUL.
      const size_t units = GlobalSize(memory) / sizeof(wchar_t);
      size_t length = 0;
      while (length < units && data[length] != L'\0') ++length;
      text = FromCrLf(WideToUtf8(std::wstring_view(data, length)));
      GlobalUnlock(memory);
    }
  }
  CloseClipboard();
  return text;
}

}  // namespace kvr
