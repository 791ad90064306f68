#pragma once
// Runs the fleet dashboard ("kvrctl serve") as a child of the program and opens its page: the
// child is started with an argument list (never through a shell), the page's address is read from
// its first output line, and the child is stopped when the launcher goes (the program ends).

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/dashboard_output.h"
#include "desktop/desktop_ports.h"
#include "runtime/host_facts.h"

class QProcess;

namespace kvr {

// kvrctl beside the program's own binary first, then on the PATH; empty when neither exists.
QString FindKvrctl();

class DashboardLauncher : public QObject, public DashboardServer {
 public:
  // `on_error` gets a sentence for the user when the server cannot be started or ends early.
  DashboardLauncher(UrlOpener& url, std::function<void(const std::string&)> on_error);
  ~DashboardLauncher() override;

  // `program` empty: FindKvrctl().
  void Open(const std::string& program, const std::vector<std::string>& arguments) override;
  void Stop() override;
  bool Running() const override;
  qint64 ProcessId() const;
  const std::string& Url() const { return watch_.Url(); }

 private:
  void ReadOutput();
  void ReadErrors();
  void Ended();

  UrlOpener& opener_;
  std::function<void(const std::string&)> on_error_;
  QProcess* process_ = nullptr;
  DashboardOutputWatch watch_;
  bool stopping_ = false;
};

}  // namespace kvr
