#pragma once
// Reading the fleet dashboard server's output: the page's address is its first whole line that is
// a browsable http://127.0.0.1 or http://[::1] address. The line carries the page's access token,
// so it is never logged, and the browser is given a launch page that moves on to it, never the
// address itself. Shared by the front ends' launchers, which only move the bytes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/host_facts.h"
#include "runtime/launch_page.h"

namespace kvr {

// The dashboard's address in `output`, or empty.
std::string DashboardUrlFromOutput(std::string_view output);

inline constexpr const char* kDashboardTitle = "Fleet dashboard";
inline constexpr const char* kDashboardNotFound =
    "The fleet dashboard needs kvrctl, which was not found beside this program.";
inline constexpr const char* kDashboardNoAddress =
    "The fleet dashboard did not say where its page is.";
inline constexpr const char* kDashboardNotStarted = "The fleet dashboard could not be started.";
// Followed by the reason the server gave on its standard error.
inline constexpr const char* kDashboardNotStartedBecause =
    "The fleet dashboard could not be started: ";
inline constexpr const char* kDashboardNoLaunchPage =
    "The fleet dashboard runs, but the page that opens it could not be written.";
// How long a launcher waits for the server to end after asking, and again after ending it.
inline constexpr int kDashboardStopWaitMs = 3000;

// What a launcher does as the server's output comes and as the server ends.
class DashboardOutputWatch {
 public:
  struct Step {
    std::string open_url;  // open this page (the address has just become known)
    std::string error;     // tell the user this and stop the server
  };
  // Starts over for a new server.
  void Reset();
  // More output from the server.
  Step Output(std::string_view more);
  // More of the server's standard error: its last whole "kvrctl: " line before the address is the
  // reason told when it ends without one.
  void Errors(std::string_view more);
  // The server ended by itself: the sentence for the user (with the server's reason when it gave
  // one), or empty when its page had been found.
  std::string Ended();
  const std::string& Url() const { return url_; }

 private:
  std::string output_;
  std::string url_;
  std::string errors_;  // the line being written
  std::string reason_;
};

// Opens the dashboard the way "kvrctl serve --open" does: through a launch page made for its
// address (a private file that moves the browser on to it), so that the opener, and the browser
// it starts, are handed only the page's path and the token never stands on a command line. One
// page per server, kept while the server runs and opened again on every request.
class DashboardPageOpener {
 public:
  // Makes the launch page for an address; null when it cannot be written (the platform's
  // MakeLaunchPage in the programs).
  using PageMaker = std::function<std::unique_ptr<LaunchPage>(std::string_view url)>;

  DashboardPageOpener(UrlOpener& opener, PageMaker make_page);
  // Opens the page for `url` (made now when there is none for it yet); the sentence for the user
  // when it cannot be written, else empty.
  std::string Open(const std::string& url);
  // The server went: its page goes too.
  void Close();
  // The page's path, empty when there is none.
  std::string PagePath() const;

 private:
  UrlOpener& opener_;
  PageMaker make_page_;
  std::string url_;
  std::unique_ptr<LaunchPage> page_;
};

}  // namespace kvr
