#pragma once
// Hands a web address, or a page on the PC, to the user's default browser through ShellExecuteW
// (no command line is built, no shell runs). Only well-formed http and https addresses, and full
// paths of existing ".html" files, are handed on.

#include <string>

#include "runtime/host_facts.h"

namespace kvr {

class UrlOpenerWin32 : public UrlOpener {
 public:
  void Open(const std::string& url) override;
  void OpenPage(const std::string& path) override;
};

// Whether `url` is an http or https address with a host, made only of the characters an address
// may hold (RFC 3986; "%" followed by two hex digits): no spaces, quotes, controls or non-ASCII,
// nothing a browser's command line could take apart differently.
bool IsBrowsableUrlWin32(const std::string& url);
// Whether `path` is written as a full path on a drive (C:\dir\page.html) or a share
// (\\server\share\page.html), ends in ".html" and holds no control characters, quotes,
// wildcards, stream names or device prefix: a file the shell opens with the browser and nothing
// else.
bool IsLocalPagePathWin32(const std::string& path);

}  // namespace kvr
