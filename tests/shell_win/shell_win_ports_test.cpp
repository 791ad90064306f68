// What the Win32 dialogs ask of the system for each box and file dialog, and which addresses the
// URL opener hands to the browser.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "shell_win/dialogs_win32.h"
#include "shell_win/url_opener_win32.h"

namespace kvr {
namespace {

// The comparison covers the whole style word, so a stray extra flag fails as surely as a missing
// one. MB_OK and MB_DEFBUTTON1 are both zero: Yes is the default because no other default-button
// bit is set, and adding MB_DEFBUTTON2 to a Yes/No box would break its rows.
TEST(DialogsWin32Test, StyleCarriesTheButtonsAndTheIcon) {
  // The boxes the program shows: "Connect Error" (OK, no icon), "Error found!" (OK, error),
  // "Information" (OK, information), "Confirm" (Yes/No, question, Yes the default).
  const std::tuple<Buttons, Icon, UINT> cases[] = {
      {Buttons::kOk, Icon::kNone, MB_OK},
      {Buttons::kOk, Icon::kError, MB_OK | MB_ICONERROR},
      {Buttons::kOk, Icon::kInformation, MB_OK | MB_ICONINFORMATION},
      {Buttons::kYesNo, Icon::kQuestion, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1},
      {Buttons::kYesNo, Icon::kNone, MB_YESNO | MB_DEFBUTTON1},
  };
  for (const auto& [buttons, icon, style] : cases) {
    EXPECT_EQ(MessageBoxStyle(buttons, icon), style)
        << static_cast<int>(buttons) << "/" << static_cast<int>(icon);
  }
  // The icons are the system's stop, information and question marks, one each.
  EXPECT_EQ(MB_ICONERROR, MB_ICONSTOP);
  // The mask drops the button bits, leaving just the icon field to compare.
  EXPECT_EQ(MessageBoxStyle(Buttons::kOk, Icon::kError) & MB_ICONMASK, UINT{MB_ICONHAND});
}

// MessageBox returns 0 when it fails, so a question that could not be shown must count as No, as a
// cancelled one does. An OK box has one possible answer, and the same 0 there gives kOk.
TEST(DialogsWin32Test, OnlyAnExplicitYesProceeds) {
  const std::tuple<int, Buttons, Answer> cases[] = {
      {IDYES, Buttons::kYesNo, Answer::kYes}, {IDNO, Buttons::kYesNo, Answer::kNo},
      {0, Buttons::kYesNo, Answer::kNo},      {IDCANCEL, Buttons::kYesNo, Answer::kNo},
      {IDOK, Buttons::kOk, Answer::kOk},      {0, Buttons::kOk, Answer::kOk},
  };
  for (const auto& [result, buttons, answer] : cases) {
    EXPECT_EQ(AnswerFor(result, buttons), answer) << result;
  }
}

TEST(DialogsWin32Test, FilterBecomesNulSeparatedPairs) {
  // The explicit lengths keep the embedded NULs, where a plain literal would stop at the first.
  // For "bin|*.bin" that is 3 + 1 + 5 + 1 characters and one more NUL to end the list, 11 in all;
  // with no usable pair the closing NUL stands alone.
  const std::pair<std::string, std::wstring> cases[] = {
      {"bin|*.bin", std::wstring(L"bin\0*.bin\0\0", 11)},
      {"bin|*.bin|all|*.*", std::wstring(L"bin\0*.bin\0all\0*.*\0\0", 19)},
      {"images|*.bin;*.img", std::wstring(L"images\0*.bin;*.img\0\0", 20)},
      // A name without a pattern, or empty parts, would end the list early: left out.
      {"bin", std::wstring(L"\0", 1)},
      {"|*.bin|bin|*.bin", std::wstring(L"bin\0*.bin\0\0", 11)},
      {"", std::wstring(L"\0", 1)},
      // Non-ASCII names arrive as UTF-16.
      {"Firmware \xC3\xA9|*.bin", std::wstring(L"Firmware \u00e9\0*.bin\0\0", 18)},
  };
  for (const auto& [filter, wide] : cases) EXPECT_EQ(OpenFileFilter(filter), wide) << filter;
}

// The file dialog adds the dot itself, so "*.bin", ".bin" and "bin" must all come out as "bin".
// "*." has nothing after its dot and gives an empty extension.
TEST(DialogsWin32Test, DefaultExtensionHasNoDotOrWildcard) {
  const std::pair<std::string, std::wstring> cases[] = {
      {"*.bin", L"bin"}, {".bin", L"bin"}, {"bin", L"bin"}, {"", L""}, {"*.", L""}};
  for (const auto& [ext, wide] : cases) EXPECT_EQ(DefaultExtension(ext), wide) << ext;
}

// The scheme matches in either case, but a host is required, a port must be numeric and in range
// (123456 exceeds 65535), and each % needs two hex digits. Blanks, quotes, backslashes, control
// characters and raw non-ASCII bytes are refused, not trimmed or escaped.
TEST(UrlOpenerWin32Test, OnlyWellFormedWebAddressesAreOpened) {
  const std::pair<std::string, bool> cases[] = {
      {"http://192.168.1.16", true},
      {"http://192.168.1.16/", true},
      {"https://192.168.1.16:8443/setup?x=1#top", true},
      {"HTTP://192.168.1.16", true},
      {"http://user@device.local:80/", true},
      {"http://[fe80::1]/", true},
      {"http://host/a%20b", true},
      {"", false},
      {"192.168.1.16", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"javascript:alert(1)", false},
      {"ftp://192.168.1.16", false},
      {"mailto:a@b.c", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80", false},
      {"http://host:8o", false},
      {"http://host:123456", false},
      {"http://host/a b", false},
      {"http://host/\"&calc", false},
      {"http://host/a%2", false},
      {"http://host/a%zz", false},
      {"http://host/\n", false},
      {"http://h\xC3\xA9st/", false},
      {"http://host\\share", false},
      {"http://[fe80::1/", false},
      {" http://host", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(IsBrowsableUrlWin32(url), ok) << url;
}

// A drive letter with a backslash or a server share makes a path full; "C:dashboard.html" depends
// on that drive's current folder. The ending alone does not decide: "page.html:x.html" ends in
// .html but names a stream of page.html. Unlike in web addresses, UTF-8 letters are accepted.
TEST(UrlOpenerWin32Test, OnlyFullPathsOfHtmlFilesAreOpenedAsPages) {
  const std::pair<std::string, bool> cases[] = {
      {"C:\\Users\\me\\AppData\\Local\\kvr-launch-1f-2a-0\\dashboard.html", true},
      {"z:\\tmp\\PAGE.HTML", true},
      {"\\\\server\\share\\dashboard.html", true},
      {"C:\\Users\\caf\xC3\xA9\\dashboard.html", true},
      {"", false},
      {"dashboard.html", false},
      {"\\dashboard.html", false},
      {"C:dashboard.html", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"C:\\x\\page.html.exe", false},
      {"C:\\x\\page.htm", false},
      {"C:\\x\\page.html:stream", false},
      {"C:\\x\\page.html:x.html", false},
      {"C:\\x\\\"page.html", false},
      {"C:\\x\\*.html", false},
      {"C:\\x\\a\nb.html", false},
      {"\\\\?\\C:\\x\\page.html", false},
      {"\\\\.\\pipe\\page.html", false},
      {"http://127.0.0.1:8420/#token=x.html", false},
      {"file:///C:/x/page.html", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(IsLocalPagePathWin32(path), ok) << path;
}

}  // namespace
}  // namespace kvr
