#pragma once
// Reading the fleet dashboard server's output: the page's address is its first whole line that is
// a browsable http://127.0.0.1 or http://[::1] address. The line carries the page's access token,
// so it is never logged. Shared by the front ends' launchers, which only move the bytes.

#include <string>
#include <string_view>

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

}  // namespace kvr
