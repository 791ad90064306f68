#include "shell_win/settings_store_win32.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <vector>

#include "desktop/scanner_tools.h"
#include "runtime/text_win.h"

namespace kvr {
namespace {

std::wstring KeyPath(const std::string& root, const std::wstring& subkey) {
  std::wstring path = Utf8ToWide(root);
  if (!subkey.empty()) {
    if (!path.empty()) path += L'\\';
    path += subkey;
  }
  return path;
}

// Qt keeps a string that starts with "@" as "@@...", since "@" begins its typed values
// ("@Invalid()", "@ByteArray(...)"); the same escape is kept here both ways.
std::wstring Escaped(std::wstring value) {
  if (!value.empty() && value.front() == L'@') value.insert(value.begin(), L'@');
  return value;
}

std::string Unescaped(std::wstring value) {
  if (!value.empty() && value.front() == L'@') {
    if (value.size() < 2 || value[1] != L'@') return {};  // a typed value, not text
    value.erase(value.begin());
  }
  return WideToUtf8(value);
}

}  // namespace

std::string DefaultSettingsRootWin32() {
  return std::string("Software\\") + ScannerTools::kSettingsOrganization + "\\" +
         ScannerTools::kSettingsApplication;
}

SettingsStoreWin32::SettingsStoreWin32() : SettingsStoreWin32(DefaultSettingsRootWin32()) {}

SettingsStoreWin32::SettingsStoreWin32(std::string root) : root_(std::move(root)) {}

SettingsPlaceWin32 SettingsPlace(std::string_view key) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/' || key[i] == '\\') {
      if (i > start) segments.push_back(key.substr(start, i - start));
      start = i + 1;
    }
  }
  SettingsPlaceWin32 place;
  if (segments.empty()) return place;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!place.subkey.empty()) place.subkey += L'\\';
    place.subkey += Utf8ToWide(segments[i]);
  }
  place.name = Utf8ToWide(segments.back());
  return place;
}

std::string SettingsStoreWin32::Value(std::string_view key) const {
  const SettingsPlaceWin32 place = SettingsPlace(key);
  if (place.name.empty()) return {};
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(root_, place.subkey).c_str(), 0, KEY_QUERY_VALUE,
                    &handle) != ERROR_SUCCESS) {
    return {};
  }
  // One more unit than allowed, and room for a terminating NUL the data may lack.
  std::vector<wchar_t> buffer(kMaxValueChars + 2, L'\0');
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
  const LSTATUS status = RegQueryValueExW(handle, place.name.c_str(), nullptr, &type,
                                          reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  size_t length = bytes / sizeof(wchar_t);
  // The stored terminator is not part of the text; nor is anything after an inner NUL.
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] == L'\0') {
      length = i;
      break;
    }
  }
  if (length > kMaxValueChars) return {};
  return Unescaped(std::wstring(buffer.data(), length));
}

void SettingsStoreWin32::SetValue(std::string_view key, std::string_view value) {
  const SettingsPlaceWin32 place = SettingsPlace(key);
  if (place.name.empty()) return;
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(root_, place.subkey).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  const std::wstring text = Escaped(Utf8ToWide(value));
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  RegSetValueExW(handle, place.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 bytes);
  RegCloseKey(handle);
}

bool DeleteSettingsTreeWin32(const std::string& root) {
  if (root.empty()) return false;  // never the whole of HKEY_CURRENT_USER
  // With a subkey named, RegDeleteTreeW deletes that key as well as everything below it.
  const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, Utf8ToWide(root).c_str());
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace kvr
