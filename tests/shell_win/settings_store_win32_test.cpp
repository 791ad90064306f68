// The settings in the registry, under a key of the test's own below HKEY_CURRENT_USER (deleted
// again by its name): the layout Qt's settings use, values that are missing, of another type or
// too long, and text that round-trips.
#include "shell_win/settings_store_win32.h"

#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>
#include <vector>

#include "desktop/scanner_tools.h"
#include "runtime/text_win.h"

namespace kvr {
namespace {

// Checks the registry store from both sides: values written through SettingsStoreWin32 are
// inspected raw with GetRaw, and raw values planted with PutRaw are read back through the store.
// Each fixture test works below its own root_, which SetUp only names; the key comes into being
// with the first write. TearDown deletes the tree and confirms that it is gone. Key mapping and
// tree deletion have tests of their own that need no fixture.
class SettingsStoreWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = "Software\\kvr-settings-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount64());
  }
  void TearDown() override {
    EXPECT_TRUE(DeleteSettingsTreeWin32(root_));
    HKEY gone = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, Utf8ToWide(root_).c_str(), 0, KEY_READ, &gone),
              ERROR_SUCCESS);
  }

  // Writes a raw value below the root, as another program could have.
  void PutRaw(const std::wstring& subkey, const std::wstring& name, DWORD type, const void* data,
              DWORD bytes) {
    HKEY key = nullptr;
    // An empty subkey stands for the root itself, so no backslash is added: "top" lies directly in
    // root_, "scanner" one level below.
    const std::wstring path = Utf8ToWide(root_) + (subkey.empty() ? L"" : L"\\" + subkey);
    // Opens the key if it exists and creates it with its parents if not, so repeated calls can
    // share a subkey. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The raw value below the root: its type and its bytes as UTF-16 units.
  bool GetRaw(const std::wstring& subkey, const std::wstring& name, DWORD* type,
              std::wstring* units) {
    const std::wstring path = Utf8ToWide(root_) + (subkey.empty() ? L"" : L"\\" + subkey);
    std::vector<wchar_t> buffer(8192, L'\0');
    // In and out: the buffer's capacity in bytes going in, the size of the data coming back.
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    // Any type is accepted, so that the caller can check it. Without RRF_NOEXPAND, RegGetValueW
    // would replace the variables in a REG_EXPAND_SZ value instead of giving the stored text.
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, type,
                     buffer.data(), &bytes) != ERROR_SUCCESS) {
      return false;
    }
    // The size counts the terminator: "deep" comes back as 10 bytes, thus 5 units.
    units->assign(buffer.data(), bytes / sizeof(wchar_t));
    return true;
  }

  std::string root_;
};

TEST(SettingsPlaceTest, KeysMapToSubkeysAndValueNames) {
  struct Case {
    std::string key;
    std::wstring subkey, name;
  };
  // The last part is the value's name and the parts before it form the subkey. Both kinds of slash
  // separate and empty parts vanish, so "//scanner//first_host/" equals "scanner/first_host",
  // while "///" leaves no name at all.
  const Case cases[] = {
      {"scanner/adapter", L"scanner", L"adapter"},
      {"top", L"", L"top"},
      {"a/b/c", L"a\\b", L"c"},
      {"a\\b", L"a", L"b"},
      {"//scanner//first_host/", L"scanner", L"first_host"},
      {"", L"", L""},
      {"///", L"", L""},
      {"gr\xC3\xBCppe/n\xC3\xA4me", L"gr\u00fcppe", L"n\u00e4me"},
  };
  for (const Case& c : cases) {
    const SettingsPlaceWin32 place = SettingsPlace(c.key);
    EXPECT_EQ(place.subkey, c.subkey) << c.key;
    EXPECT_EQ(place.name, c.name) << c.key;
  }
  EXPECT_EQ(DefaultSettingsRootWin32(), "Software\\kvr\\kvr-ip-scanner");
  // The default store is asked only for its root; the reads and writes below use the test's own
  // key.
  EXPECT_EQ(SettingsStoreWin32().Root(), DefaultSettingsRootWin32());
}

TEST_F(SettingsStoreWin32Test, ValuesAreKeptAsQtLaysThemOutAndReadBack) {
  struct Case {
    std::string key, value;
    std::wstring subkey, name, stored;
  };
  const Case cases[] = {
      {ScannerTools::kAdapterKey, "Wi-Fi caf\xC3\xA9 \xE4\xB8\xAD", L"scanner", L"adapter",
       L"Wi-Fi caf\u00e9 \u4e2d"},
      {ScannerTools::kFirstHostKey, "192.168.1.1", L"scanner", L"first_host", L"192.168.1.1"},
      {"top", "at the root", L"", L"top", L"at the root"},
      {"a/b/c", "deep", L"a\\b", L"c", L"deep"},
      {"scanner/empty", "", L"scanner", L"empty", L""},
      // "@" starts Qt's typed values, so a text that starts with one is kept with a second.
      {"scanner/at", "@home", L"scanner", L"at", L"@@home"},
  };
  {
    // This store ends with the block, so the values checked afterwards must come from the registry
    // and not from its memory.
    SettingsStoreWin32 store(root_);
    for (const Case& c : cases) store.SetValue(c.key, c.value);
    store.Sync();
  }
  SettingsStoreWin32 again(root_);
  for (const Case& c : cases) {
    // Value undoes the escaping: "@home" is stored as "@@home" and must read as "@home" again.
    EXPECT_EQ(again.Value(c.key), c.value) << c.key;
    DWORD type = 0;
    std::wstring units;
    ASSERT_TRUE(GetRaw(c.subkey, c.name, &type, &units)) << c.key;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << c.key;
    EXPECT_EQ(units, c.stored + L'\0') << c.key << ": UTF-16 with its terminating NUL";
  }
  // A second write replaces the first.
  again.SetValue(ScannerTools::kAdapterKey, "Ethernet");
  // A new store must see the change while the writing one is still alive and has had no Sync.
  EXPECT_EQ(SettingsStoreWin32(root_).Value(ScannerTools::kAdapterKey), "Ethernet");
}

TEST_F(SettingsStoreWin32Test, WhatIsNotTextWrittenByTheProgramReadsAsEmpty) {
  SettingsStoreWin32 store(root_);
  // Must come before the first SetValue, which creates the scanner key.
  EXPECT_EQ(store.Value("scanner/adapter"), "") << "no key at all";
  store.SetValue("scanner/first_host", "10.0.0.1");
  EXPECT_EQ(store.Value("scanner/last_host"), "") << "no such value";
  EXPECT_EQ(store.Value("other/first_host"), "") << "no such group";
  EXPECT_EQ(store.Value(""), "");
  // An empty key has no value name, so the write must be dropped. "/" maps to the same empty name
  // and would reveal it if it had been stored.
  store.SetValue("", "ignored");
  EXPECT_EQ(store.Value("/"), "");

  const DWORD number = 42;
  PutRaw(L"scanner", L"dword", REG_DWORD, &number, sizeof number);
  // As UTF-16 these bytes would read "ab", so only the type can make the store reject them.
  const unsigned char bytes[] = {'a', 0, 'b', 0};
  PutRaw(L"scanner", L"binary", REG_BINARY, bytes, sizeof bytes);
  // sizeof adds the literal's own terminator, which gives the list its closing second NUL: 9
  // units, 18 bytes.
  const wchar_t multi[] = L"one\0two\0";
  PutRaw(L"scanner", L"multi", REG_MULTI_SZ, multi, sizeof multi);
  const wchar_t expand[] = L"%TEMP%";
  PutRaw(L"scanner", L"expand", REG_EXPAND_SZ, expand, sizeof expand);
  // A single "@" marks one of Qt's typed values, unlike the doubled one that stands for text.
  const wchar_t typed[] = L"@Invalid()";
  PutRaw(L"scanner", L"typed", REG_SZ, typed, sizeof typed);
  for (const char* key :
       {"scanner/dword", "scanner/binary", "scanner/multi", "scanner/expand", "scanner/typed"}) {
    EXPECT_EQ(store.Value(key), "") << key;
  }
  // The values planted beside it must not disturb a good one.
  EXPECT_EQ(store.Value("scanner/first_host"), "10.0.0.1");
}

TEST_F(SettingsStoreWin32Test, LengthIsBoundedAndATerminatorIsNotNeeded) {
  const size_t max = SettingsStoreWin32::kMaxValueChars;
  const std::wstring longest(max, L'x');
  const std::wstring too_long(max + 1, L'x');
  // One unit more for the terminator, which the limit does not count: max characters and a NUL
  // must still be read, max + 1 must not.
  PutRaw(L"s", L"longest", REG_SZ, longest.c_str(),
         static_cast<DWORD>((longest.size() + 1) * sizeof(wchar_t)));
  PutRaw(L"s", L"too_long", REG_SZ, too_long.c_str(),
         static_cast<DWORD>((too_long.size() + 1) * sizeof(wchar_t)));
  const std::wstring unterminated = L"no end";
  // Leaves the terminator out: 6 units, 12 bytes.
  PutRaw(L"s", L"unterminated", REG_SZ, unterminated.data(),
         static_cast<DWORD>(unterminated.size() * sizeof(wchar_t)));
  // Stored whole, 13 units with both NULs, but the text read ends at the first.
  const wchar_t inner[] = L"before\0after";
  PutRaw(L"s", L"inner", REG_SZ, inner, sizeof inner);
  // Five bytes are two whole units and a half.
  const unsigned char odd[] = {'o', 0, 'k', 0, '!'};
  PutRaw(L"s", L"odd", REG_SZ, odd, sizeof odd);

  SettingsStoreWin32 store(root_);
  EXPECT_EQ(store.Value("s/longest"), std::string(max, 'x'));
  EXPECT_EQ(store.Value("s/too_long"), "");
  EXPECT_EQ(store.Value("s/unterminated"), "no end");
  EXPECT_EQ(store.Value("s/inner"), "before");
  EXPECT_EQ(store.Value("s/odd"), "ok") << "a half unit at the end is dropped";
}

TEST(DeleteSettingsTreeWin32Test, RefusesTheWholeHiveAndTakesAMissingKey) {
  // An empty path would mean HKEY_CURRENT_USER itself, so it must be refused.
  EXPECT_FALSE(DeleteSettingsTreeWin32(""));
  // A key that is not there counts as deleted.
  EXPECT_TRUE(DeleteSettingsTreeWin32("Software\\kvr-settings-test-never-made-" +
                                      std::to_string(GetTickCount64())));
}

}  // namespace
}  // namespace kvr
