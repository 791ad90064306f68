#include "shell/url_opener_qt.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace kvr {
namespace {

QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QUrl Parse(const std::string& url) {
  return QUrl(Q(url), QUrl::StrictMode);
}

}  // namespace

bool IsBrowsableUrl(const std::string& url) {
  const QUrl u = Parse(url);
  return u.isValid() && (u.scheme() == "http" || u.scheme() == "https") && !u.host().isEmpty();
}

bool IsLocalPagePath(const std::string& path) {
  const QString p = Q(path);
  if (!QDir::isAbsolutePath(p) || !p.endsWith(QStringLiteral(".html"), Qt::CaseInsensitive)) {
    return false;
  }
  const QFileInfo info(p);
  return info.isFile() && !info.isSymLink();
}

void UrlOpenerQt::OpenPage(const std::string& path) {
  // As a file:// address: the opener sees the path, nothing else.
  if (IsLocalPagePath(path)) QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path)));
}

void UrlOpenerQt::Open(const std::string& url) {
  // A failure to open is not reported; the user sees no browser and can try again.
  if (IsBrowsableUrl(url)) QDesktopServices::openUrl(Parse(url));
}

}  // namespace kvr
