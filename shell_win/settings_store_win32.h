#pragma once
// The user's settings in the registry, laid out as Qt's settings lay them out on Windows: under
// HKEY_CURRENT_USER\Software\<organization>\<application>, a key "group/name" is the value "name"
// (REG_SZ) of the subkey "group". A program that moves between the two front ends keeps its
// settings.

#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/desktop_ports.h"

namespace kvr {

class SettingsStoreWin32 : public SettingsStore {
 public:
  // Values longer than this (in UTF-16 units) read as empty: nothing the program keeps is that
  // long, so such a value was not written by it.
  static constexpr size_t kMaxValueChars = 4096;

  // HKEY_CURRENT_USER\Software\kvr\kvr-ip-scanner, as ScannerTools names them.
  SettingsStoreWin32();
  // `root`: a key path under HKEY_CURRENT_USER, UTF-8, keys separated by backslashes.
  explicit SettingsStoreWin32(std::string root);

  // Empty when the value is missing, not a string, or too long.
  std::string Value(std::string_view key) const override;
  // Written to the registry at once.
  void SetValue(std::string_view key, std::string_view value) override;
  // Nothing is held back: the system writes the registry to disk by itself.
  void Sync() override {}

  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// The default root: "Software\kvr\kvr-ip-scanner".
std::string DefaultSettingsRootWin32();

// Where `key` lives below the root: the subkey path ("" for the root itself; "a\b" for "a/b/c")
// and the value's name ("c"). Slashes and backslashes both separate, empty segments are dropped;
// `name` is empty when the key names nothing.
struct SettingsPlaceWin32 {
  std::wstring subkey;
  std::wstring name;
};
SettingsPlaceWin32 SettingsPlace(std::string_view key);

// Deletes the key `root` under HKEY_CURRENT_USER with everything below it; true when it is gone
// (also when there was none).
bool DeleteSettingsTreeWin32(const std::string& root);

}  // namespace kvr
