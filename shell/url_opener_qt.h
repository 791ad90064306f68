#pragma once
// Hands a web address, or a page on the PC, to the user's default browser. Never through a shell.

#include "runtime/host_facts.h"

namespace kvr {

class UrlOpenerQt : public UrlOpener {
 public:
  void Open(const std::string& url) override;
  void OpenPage(const std::string& path) override;
};

// Whether `url` is a well-formed http or https address, the only kind the program opens.
bool IsBrowsableUrl(const std::string& url);
// Whether `path` is a full path that names an existing regular ".html" file, the only kind of
// local file the program hands to the browser.
bool IsLocalPagePath(const std::string& path);

}  // namespace kvr
