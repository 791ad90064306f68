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

#include "runtime/host_facts.h"

class QProcess;

namespace kvr {

// The dashboard's address in the server's output: the first line that is a browsable
// http://127.0.0.1 or http://[::1] address, or empty. The line carries the page's access token,
// so it is never logged.
std::string DashboardUrlFromOutput(std::string_view output);

// kvrctl beside the program's own binary first, then on the PATH; empty when neither exists.
QString FindKvrctl();

class DashboardLauncher : public QObject {
 public:
  // `on_error` gets a sentence for the user when the server cannot be started or ends early.
  DashboardLauncher(UrlOpener& url, std::function<void(const std::string&)> on_error);
  ~DashboardLauncher() override;

  // Starts `program` with `arguments` unless it already runs; once its address is known the page
  // is opened (again, when the server already runs).
  void Open(const QString& program, const QStringList& arguments);
  // Stops the server: asked to end, then killed when it does not within a bounded wait.
  void Stop();
  bool Running() const;
  qint64 ProcessId() const;
  const std::string& Url() const { return url_; }

 private:
  void ReadOutput();
  void Ended();

  UrlOpener& opener_;
  std::function<void(const std::string&)> on_error_;
  QProcess* process_ = nullptr;
  QByteArray output_;
  std::string url_;
  bool stopping_ = false;
};

}  // namespace kvr
