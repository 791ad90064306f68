/*
 * Runs one child process, feeds what it writes to a watch that picks out the page's address or a
 * failure, and then opens the page or reports the error. After Open returns, Qt's signals carry
 * the work: output, error text and the end of the child each arrive through their own handler. A
 * child that ends by itself leaves process_ set; Stop is what deletes it and resets the watch and
 * the page, and it does nothing when there is no process.
 */
#include "shell/dashboard_launcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>

#include "shell/url_opener_qt.h"

namespace kvr {
namespace {

QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

QString FindKvrctl() {
  const QString name = QStringLiteral("kvrctl");
  // Given a list of directories, findExecutable looks in those alone, so this finds only a binary
  // beside the program; the call without a list searches the PATH.
  const QString beside =
      QStandardPaths::findExecutable(name, {QCoreApplication::applicationDirPath()});
  if (!beside.isEmpty()) return beside;
  return QStandardPaths::findExecutable(name);
}

DashboardLauncher::DashboardLauncher(UrlOpener& url,
                                     std::function<void(const std::string&)> on_error,
                                     DashboardPageOpener::PageMaker make_page)
    : page_(url, std::move(make_page)), on_error_(std::move(on_error)) {}

DashboardLauncher::~DashboardLauncher() {
  Stop();
}

bool DashboardLauncher::Running() const {
  return process_ != nullptr && process_->state() != QProcess::NotRunning;
}

qint64 DashboardLauncher::ProcessId() const {
  return process_ ? process_->processId() : 0;
}

void DashboardLauncher::Open(const std::string& program_name,
                             const std::vector<std::string>& argument_list) {
  // While the child runs, a further call ignores its arguments and only opens the page again. If
  // the address has not been read yet nothing is done here, since ReadOutput opens the page when
  // it comes.
  if (Running()) {
    if (!Url().empty()) OpenPage(Url());
    return;
  }
  // Clears away a child that ended by itself, so its QProcess is deleted before process_ is
  // overwritten.
  Stop();
  const QString program = program_name.empty() ? FindKvrctl() : Q(program_name);
  if (program.isEmpty()) {
    on_error_(kDashboardNotFound);
    return;
  }
  QStringList arguments;
  for (const std::string& a : argument_list) arguments << Q(a);
  watch_.Reset();
  stopping_ = false;
  process_ = new QProcess(this);
  // The server's standard error is read for the reason it gives when it cannot serve, and passed
  // on to where the program's own errors go (its request log, once it serves).
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  connect(process_, &QProcess::readyReadStandardOutput, this, [this] { ReadOutput(); });
  connect(process_, &QProcess::readyReadStandardError, this, [this] { ReadErrors(); });
  connect(process_, &QProcess::finished, this, [this] { Ended(); });
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    // QProcess sends no finished signal when the program could not be started, so that one error
    // is led to Ended. A crash sends both signals, and passing it on here would run Ended twice.
    if (e == QProcess::FailedToStart) Ended();
  });
  process_->start(program, arguments);
}

void DashboardLauncher::ReadOutput() {
  if (!process_) return;
  const QByteArray more = process_->readAllStandardOutput();
  const DashboardOutputWatch::Step step =
      watch_.Output(std::string_view(more.constData(), static_cast<size_t>(more.size())));
  if (!step.open_url.empty()) OpenPage(step.open_url);
  if (!step.error.empty()) {
    on_error_(step.error);
    Stop();
  }
}

void DashboardLauncher::OpenPage(const std::string& url) {
  const std::string error = page_.Open(url);
  if (!error.empty()) on_error_(error);
}

void DashboardLauncher::ReadErrors() {
  if (!process_) return;
  const QByteArray more = process_->readAllStandardError();
  watch_.Errors(std::string_view(more.constData(), static_cast<size_t>(more.size())));
  std::fwrite(more.constData(), 1, static_cast<size_t>(more.size()), stderr);
  std::fflush(stderr);
}

void DashboardLauncher::Ended() {
  if (stopping_) return;
  ReadErrors();  // what it wrote just before it ended
  page_.Close();
  const std::string error = watch_.Ended();
  if (!error.empty()) on_error_(error);
}

void DashboardLauncher::Stop() {
  if (!process_) return;
  stopping_ = true;
  QProcess* p = process_;
  process_ = nullptr;
  // Signals are cut before the wait, because waitForFinished can itself emit finished and a wanted
  // stop must not be handled as an early end.
  p->disconnect(this);
  if (p->state() != QProcess::NotRunning) {
    p->terminate();
    // Blocks the calling thread for up to kDashboardStopWaitMs, and for as long again after the
    // kill.
    if (!p->waitForFinished(kDashboardStopWaitMs)) {
      p->kill();
      p->waitForFinished(kDashboardStopWaitMs);
    }
  }
  delete p;
  watch_.Reset();
  page_.Close();
}

}  // namespace kvr
