#pragma once
// Hands a web address to the user's default browser through ShellExecuteW (no command line is
// built, no shell runs). Only well-formed http and https addresses are handed on.

#include <string>

#include "runtime/host_facts.h"

namespace kvr {

class UrlOpenerWin32 : public UrlOpener {
 public:
  void Open(const std::string& url) override;
};

// Whether `url` is an http or https address with a host, made only of the characters an address
// may hold (RFC 3986; "%" followed by two hex digits): no spaces, quotes, controls or non-ASCII,
// nothing a browser's command line could take apart differently.
bool IsBrowsableUrlWin32(const std::string& url);

}  // namespace kvr
