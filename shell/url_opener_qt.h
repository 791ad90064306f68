#pragma once
// Hands a web address to the user's default browser. Never through a shell.

#include "runtime/host_facts.h"

namespace kvr {

class UrlOpenerQt : public UrlOpener {
 public:
  void Open(const std::string& url) override;
};

// Whether `url` is a well-formed http or https address, the only kind the program opens.
bool IsBrowsableUrl(const std::string& url);

}  // namespace kvr
