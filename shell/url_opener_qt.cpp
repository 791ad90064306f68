#include "shell/url_opener_qt.h"

#include <QDesktopServices>
#include <QUrl>

namespace kvr {
namespace {

QUrl Parse(const std::string& url) {
  return QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
}

}  // namespace

bool IsBrowsableUrl(const std::string& url) {
  const QUrl u = Parse(url);
  return u.isValid() && (u.scheme() == "http" || u.scheme() == "https") && !u.host().isEmpty();
}

void UrlOpenerQt::Open(const std::string& url) {
  // A failure to open is not reported; the user sees no browser and can try again.
  if (IsBrowsableUrl(url)) QDesktopServices::openUrl(Parse(url));
}

}  // namespace kvr
