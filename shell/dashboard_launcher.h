#pragma once
// Runs the fleet dashboard ("kvrctl serve") as a child of the program and opens its page: the
// child is started with an argument list (never through a shell), the page's address is read from
// its first output line, the browser is given a launch page that moves on to it (never the address
// and its token), and the child is stopped when the launcher goes (the program ends).

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/dashboard_output.h"
#include "desktop/desktop_ports.h"
#include "runtime/host_facts.h"
#include "runtime/platform.h"

class QProcess;

namespace kvr {

// kvrctl beside the program's own binary first, then on the PATH; empty when neither exists.
QString FindKvrctl();

class DashboardLauncher : public QObject, public DashboardServer {
 public:
  // `on_error` gets a sentence for the user when the server cannot be started or ends early, or
  // its page cannot be opened; `make_page` makes the launch pages handed to `url`.
  DashboardLauncher(UrlOpener& url, std::function<void(const std::string&)> on_error,
                    DashboardPageOpener::PageMaker make_page = MakeLaunchPage);
  ~DashboardLauncher() override;

  // `program` empty: FindKvrctl().
  void Open(const std::string& program, const std::vector<std::string>& arguments) override;
  void Stop() override;
  bool Running() const override;
  qint64 ProcessId() const;
  const std::string& Url() const { return watch_.Url(); }
  // The launch page the browser was given, while the server runs.
  std::string PagePath() const { return page_.PagePath(); }

 private:
  void ReadOutput();
  void ReadErrors();
  void Ended();
  void OpenPage(const std::string& url);

  DashboardPageOpener page_;
  std::function<void(const std::string&)> on_error_;
  QProcess* process_ = nullptr;
  DashboardOutputWatch watch_;
  bool stopping_ = false;
};

}  // namespace kvr
