// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "shell_win/url_opener_win32.h"

#include <cctype>
#include <string_view>

#include "runtime/text_win.h"

namespace kvr {
namespace {

// Checks addresses and page paths character by character, and hands those that pass to
// ShellExecuteW with the "open" verb. Open relies on IsBrowsableUrlWin32 alone, while OpenPage
// follows IsLocalPagePathWin32 with a look at the disk. Whatever fails a check is dropped without
// a word to the caller.
bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Unreserved, gen-delims and sub-delims of RFC 3986; "%" is checked apart.
bool IsUrlChar(char c) {
  // The test below 0x80 keeps letters to ASCII even under a locale whose isalnum accepts higher
  // bytes.
  if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) {
    return true;
  }
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsBrowsableUrlWin32(const std::string& url) {
  std::string_view rest(url);
  if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (StartsWithNoCase(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '%') {
      // The length is tested first, so a "%" with fewer than two characters after it is refused
      // before they are read.
      if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) return false;
      i += 2;
    } else if (!IsUrlChar(c)) {
      return false;
    }
  }
  // The authority: [userinfo@]host[:port], up to the path, query or fragment.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the userinfo: "user@host:80" leaves "host:80", so the host test below sees
  // the real host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed host holds colons of its own, so it ends at "]" and not at the first colon:
    // "[::1]:8080" gives host "[::1]" and port ":8080". Empty brackets are refused.
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  std::string_view port = authority.substr(host.size());
  if (!port.empty()) {
    if (port.front() != ':') return false;
    port.remove_prefix(1);
    // A colon with no digits after it passes, as the RFC allows an empty port.
    if (port.size() > 5) return false;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  // Brackets may only enclose the whole host; "a]b" is refused.
  return host.find_first_of("[]") == std::string_view::npos || host.front() == '[';
}

bool IsLocalPagePathWin32(const std::string& path) {
  constexpr std::string_view kEnd = ".html";
  // The shortest path let through has nine characters, such as "C:\a.html". This also makes the
  // reads of path[0] to path[2] below stay in range.
  if (path.size() <= kEnd.size() + 3) return false;
  std::string end = path.substr(path.size() - kEnd.size());
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (end != kEnd) return false;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 names are allowed here, unlike in addresses.
    if (u < 0x20 || u == 0x7F || std::string_view("\"*?<>|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  const bool on_drive = std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
                        static_cast<unsigned char>(path[0]) < 0x80 && path[1] == ':' &&
                        path[2] == '\\';
  // Not a device path (\\.\ or \\?\, whose "?" is refused above).
  const bool on_share = path[0] == '\\' && path[1] == '\\' && path[2] != '.' && path[2] != '\\';
  // A colon past the drive's would name a stream of the file.
  return (on_drive || on_share) && path.find(':', 2) == std::string::npos;
}

void UrlOpenerWin32::OpenPage(const std::string& path) {
  if (!IsLocalPagePathWin32(path)) return;
  const std::wstring wide = Utf8ToWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // A folder can also be named "x.html", and the shell would open it as a folder.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_RESTORE);
}

void UrlOpenerWin32::Open(const std::string& url) {
  // A failure to open is not reported; the user sees no browser and can try again.
  if (!IsBrowsableUrlWin32(url)) return;
  ShellExecuteW(nullptr, L"open", Utf8ToWide(url).c_str(), nullptr, nullptr, SW_RESTORE);
}

}  // namespace kvr
