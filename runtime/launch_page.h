#pragma once
// A page on the PC that moves the browser on to a web address. A program hands the browser the
// page's path instead of the address, so that a secret in the address (the dashboard's token)
// never stands on a command line (the opener's, the browser's), where other local programs can
// read it. The page lives in a folder only the user can open and goes with its owner.

#include <string>
#include <string_view>

namespace kvr {

// The page's text: moves on to `url` at once, sends no Referer, and links to it for a browser that
// does not follow.
std::string LaunchPageText(std::string_view url);

class LaunchPage {
 public:
  virtual ~LaunchPage() = default;
  // The page's full path (UTF-8).
  virtual const std::string& Path() const = 0;
};

}  // namespace kvr
