/*
 * Runs the dashboard server as a child process and opens its page once the address appears on
 * standard output. Open starts the process, ReadOutput gathers text until a whole line holds a
 * local address, and Ended handles an exit that was not asked for. A non-empty url_ means the page
 * is known, which decides whether a repeated Open shows it again and whether an exit is reported.
 * Stop detaches the process before ending it, so a deliberate stop raises no error.
 */
#include "shell/dashboard_launcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "shell/qt_url_opener.h"

namespace kvr {
namespace {

// Applies to each wait. Stop may wait twice, so it can block its thread for about six seconds.
constexpr int kStopWaitMs = 3000;
// An address line is short; a server that prints this much without one is not the dashboard.
constexpr qsizetype kMaxOutputBeforeUrl = 64 * 1024;

bool IsLocalDashboardUrl(std::string_view line) {
  constexpr std::string_view kV4 = "http://127.0.0.1:";
  constexpr std::string_view kV6 = "http://[::1]:";
  // The colon is part of the prefix, so a host that merely begins with the same digits does not
  // match. A line shorter than the prefix compares unequal, since substr clamps its length.
  if (line.substr(0, kV4.size()) != kV4 && line.substr(0, kV6.size()) != kV6) return false;
  return IsBrowsableUrl(std::string(line));
}

}  // namespace

std::string DashboardUrlFromOutput(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // Output arrives in arbitrary pieces. Without this check, a piece ending after "80" of port
    // 8080 would give the wrong address.
    if (end == std::string_view::npos) break;  // a line is taken only once it is whole
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IsLocalDashboardUrl(line)) return std::string(line);
    start = end + 1;
  }
  return {};
}

QString FindKvrctl() {
  const QString name = QStringLiteral("kvrctl");
  const QString beside =
      QStandardPaths::findExecutable(name, {QCoreApplication::applicationDirPath()});
  if (!beside.isEmpty()) return beside;
  return QStandardPaths::findExecutable(name);
}

DashboardLauncher::DashboardLauncher(UrlOpener& url,
                                     std::function<void(const std::string&)> on_error)
    : opener_(url), on_error_(std::move(on_error)) {}

DashboardLauncher::~DashboardLauncher() {
  Stop();
}

// A process that is still starting counts as running, so a second Open does not launch another.
bool DashboardLauncher::Running() const {
  return process_ != nullptr && process_->state() != QProcess::NotRunning;
}

qint64 DashboardLauncher::ProcessId() const {
  return process_ ? process_->processId() : 0;
}

void DashboardLauncher::Open(const QString& program, const QStringList& arguments) {
  if (Running()) {
    // With no address yet, nothing is opened here; ReadOutput opens the page when the address
    // arrives.
    if (!url_.empty()) opener_.Open(url_);
    return;
  }
  // Removes a process that has already ended, since Ended leaves the object in place. Stop also
  // sets stopping_, which is why the flag is reset below.
  Stop();
  if (program.isEmpty()) {
    on_error_("The fleet dashboard needs kvrctl, which was not found beside this program.");
    return;
  }
  output_.clear();
  url_.clear();
  stopping_ = false;
  process_ = new QProcess(this);
  // The server's request log goes where the program's own errors go; only its output is read.
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  connect(process_, &QProcess::readyReadStandardOutput, this, [this] { ReadOutput(); });
  connect(process_, &QProcess::finished, this, [this] { Ended(); });
  // A failed start does not emit finished, so it is handled here. Other errors are left out: a
  // crash emits finished as well and would be reported twice.
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) Ended();
  });
  process_->start(program, arguments);
}

void DashboardLauncher::ReadOutput() {
  if (!process_) return;
  // Read even when the address is known, so that unread output does not pile up in the process
  // object.
  const QByteArray more = process_->readAllStandardOutput();
  if (!url_.empty()) return;  // later output is the server's own business
  output_ += more;
  url_ = DashboardUrlFromOutput(std::string_view(output_.constData(), output_.size()));
  if (!url_.empty()) {
    output_.clear();
    opener_.Open(url_);
  } else if (output_.size() > kMaxOutputBeforeUrl) {
    output_.clear();
    on_error_("The fleet dashboard did not say where its page is.");
    Stop();
  }
}

void DashboardLauncher::Ended() {
  if (stopping_) return;
  // Taken before url_ is cleared. An exit after the page was known is silent; an earlier one
  // counts as a failed start.
  const bool had_url = !url_.empty();
  url_.clear();
  if (!had_url) on_error_("The fleet dashboard could not be started.");
}

void DashboardLauncher::Stop() {
  if (!process_) return;
  stopping_ = true;
  QProcess* p = process_;
  process_ = nullptr;
  // Waiting below can emit finished, and this keeps that signal from reaching Ended.
  p->disconnect(this);
  if (p->state() != QProcess::NotRunning) {
    p->terminate();
    if (!p->waitForFinished(kStopWaitMs)) {
      p->kill();
      p->waitForFinished(kStopWaitMs);
    }
  }
  delete p;
  url_.clear();
}

}  // namespace kvr
