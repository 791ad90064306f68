#pragma once
// Runs the fleet dashboard ("kvrctl serve") as a child of the program and opens its page, as the
// Qt front end's launcher does: the child gets its arguments quoted one by one (no shell), the
// page's address is read from its output and the browser given a launch page that moves on to it
// (never the address and its token), the reason it gives on its standard error when it cannot
// serve is told to the user, and the child is ended with the launcher. The child
// runs in a job that ends it when the program ends, however the program ends.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/dashboard_output.h"
#include "desktop/desktop_ports.h"
#include "runtime/event_loop.h"
#include "runtime/host_facts.h"
#include "runtime/platform.h"

namespace kvr {

// kvrctl.exe beside the program's own .exe first, then in the folders of PATH (never the current
// folder); empty when neither has one.
std::string FindKvrctlWin32();

// One argument as CommandLineToArgvW (and the C runtime's start-up) takes it back unchanged.
std::wstring QuoteArgumentWin32(std::wstring_view argument);
// The whole command line: the program in quotes (a path cannot hold one), then each argument.
std::wstring CommandLineWin32(std::wstring_view program, const std::vector<std::string>& arguments);

class DashboardLauncherWin32 : public DashboardServer {
 public:
  // How often the child's output and state are looked at.
  static constexpr int kPollMs = 50;
  // The most read from the child's output at one look.
  static constexpr DWORD kMaxReadPerPoll = 64 * 1024;

  // `on_error` gets a sentence for the user when the server cannot be started or ends early, or
  // its page cannot be opened; `make_page` makes the launch pages handed to `url`.
  DashboardLauncherWin32(EventLoop& loop, UrlOpener& url,
                         std::function<void(const std::string&)> on_error,
                         DashboardPageOpener::PageMaker make_page = MakeLaunchPage);
  ~DashboardLauncherWin32() override;
  DashboardLauncherWin32(const DashboardLauncherWin32&) = delete;
  DashboardLauncherWin32& operator=(const DashboardLauncherWin32&) = delete;

  // `program` empty: FindKvrctlWin32().
  void Open(const std::string& program, const std::vector<std::string>& arguments) override;
  void Stop() override;
  bool Running() const override;
  // The child's process id while it runs, else 0.
  DWORD ProcessId() const;
  const std::string& Url() const { return watch_.Url(); }
  // The launch page the browser was given, while the server runs.
  std::string PagePath() const { return page_.PagePath(); }
  // The job the child runs in (null when none), for tests.
  HANDLE Job() const { return job_; }

 private:
  bool Start(const std::wstring& program, const std::vector<std::string>& arguments);
  void Poll();
  // Reads what the child has written so far into `pipe`, at most kMaxReadPerPoll; closes the pipe
  // once it is broken.
  static std::string ReadAvailable(HANDLE& pipe);
  // The child's standard error: told to the watch, and passed on to the program's own.
  void ReadErrors();
  void CloseChild();
  void OpenPage(const std::string& url);

  DashboardPageOpener page_;
  std::function<void(const std::string&)> on_error_;
  std::unique_ptr<Timer> timer_;
  DashboardOutputWatch watch_;
  HANDLE process_ = nullptr;
  HANDLE job_ = nullptr;
  HANDLE output_ = nullptr;  // the read end of the child's standard output
  HANDLE errors_ = nullptr;  // the read end of the child's standard error
  DWORD process_id_ = 0;
  bool polling_ = false;
};

}  // namespace kvr
