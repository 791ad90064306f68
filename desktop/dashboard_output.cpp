#include "desktop/dashboard_output.h"

#include <cctype>
#include <utility>

namespace kvr {
namespace {

// An address line is short; a server that prints this much without one is not the dashboard.
constexpr size_t kMaxOutputBeforeUrl = 64 * 1024;
// The most of one error line kept, and told.
constexpr size_t kMaxErrorLine = 4096;
constexpr size_t kMaxReason = 400;

// The reason in a line of the server's standard error ("kvrctl: why"), as plain text: no control
// characters, at most kMaxReason bytes, never a cut UTF-8 sequence.
std::string ReasonFromLine(std::string_view line) {
  constexpr std::string_view kPrefix = "kvrctl: ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string reason;
  for (const char c : line.substr(kPrefix.size())) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    reason += c;
  }
  if (reason.size() > kMaxReason) {
    reason.resize(kMaxReason);
    // Back to the start of the last sequence, which is dropped when it was cut.
    size_t start = reason.size();
    while (start > 0 && (static_cast<unsigned char>(reason[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(reason[start - 1]);
      const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (reason.size() - (start - 1) < length) reason.resize(start - 1);
    }
  }
  return reason;
}

// Printable ASCII of an address: no spaces, quotes, angle brackets, controls or other bytes.
bool IsAddressChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

// A loopback address with a port: http://127.0.0.1:PORT or http://[::1]:PORT, then a path.
bool IsLocalDashboardUrl(std::string_view line) {
  constexpr std::string_view kV4 = "http://127.0.0.1:";
  constexpr std::string_view kV6 = "http://[::1]:";
  std::string_view rest;
  if (line.substr(0, kV4.size()) == kV4) {
    rest = line.substr(kV4.size());
  } else if (line.substr(0, kV6.size()) == kV6) {
    rest = line.substr(kV6.size());
  } else {
    return false;
  }
  size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])) != 0) {
    ++digits;
  }
  if (digits == 0 || digits > 5 || (digits < rest.size() && rest[digits] != '/')) return false;
  for (char c : rest) {
    if (!IsAddressChar(c)) return false;
  }
  return true;
}

}  // namespace

std::string DashboardUrlFromOutput(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) break;  // a line is taken only once it is whole
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IsLocalDashboardUrl(line)) return std::string(line);
    start = end + 1;
  }
  return {};
}

void DashboardOutputWatch::Reset() {
  output_.clear();
  url_.clear();
  errors_.clear();
  reason_.clear();
}

void DashboardOutputWatch::Errors(std::string_view more) {
  if (!url_.empty()) return;  // the request log, once serving
  for (const char c : more) {
    if (c != '\n') {
      if (errors_.size() < kMaxErrorLine) errors_ += c;
      continue;
    }
    if (!errors_.empty() && errors_.back() == '\r') errors_.pop_back();
    std::string reason = ReasonFromLine(errors_);
    if (!reason.empty()) reason_ = std::move(reason);
    errors_.clear();
  }
}

DashboardOutputWatch::Step DashboardOutputWatch::Output(std::string_view more) {
  Step step;
  if (!url_.empty()) return step;  // later output is the server's own business
  output_ += more;
  url_ = DashboardUrlFromOutput(output_);
  if (!url_.empty()) {
    output_.clear();
    step.open_url = url_;
  } else if (output_.size() > kMaxOutputBeforeUrl) {
    output_.clear();
    step.error = kDashboardNoAddress;
  }
  return step;
}

std::string DashboardOutputWatch::Ended() {
  const bool had_url = !url_.empty();
  // A last line without its line end counts too.
  if (!had_url && !errors_.empty()) Errors("\n");
  std::string reason = reason_;
  Reset();
  if (had_url) return {};
  if (reason.empty()) return kDashboardNotStarted;
  if (reason.back() != '.') reason += '.';
  return kDashboardNotStartedBecause + reason;
}

DashboardPageOpener::DashboardPageOpener(UrlOpener& opener, PageMaker make_page)
    : opener_(opener), make_page_(std::move(make_page)) {}

std::string DashboardPageOpener::Open(const std::string& url) {
  if (page_ == nullptr || url != url_) {
    page_.reset();
    url_.clear();
    if (make_page_) page_ = make_page_(url);
    if (page_ == nullptr) return kDashboardNoLaunchPage;
    url_ = url;
  }
  opener_.OpenPage(page_->Path());
  return {};
}

void DashboardPageOpener::Close() {
  page_.reset();
  url_.clear();
}

std::string DashboardPageOpener::PagePath() const {
  return page_ == nullptr ? std::string() : page_->Path();
}

}  // namespace kvr
