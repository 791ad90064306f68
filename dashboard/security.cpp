/*
 * Decides which requests the dashboard answers, by pure functions over text with no shared state.
 * ParseListen turns the command line's address into a ListenAddress, and HostAllowed later holds
 * the Host header against it. OriginAllowed trusts the Host it is given, so HostAllowed must have
 * passed first. BearerToken cuts out the text that TokenMatches compares with the token from
 * NewToken.
 */
#include "dashboard/security.h"

#include <charconv>
#include <random>

#include "protocol/text.h"

namespace kvr::dashboard {

namespace {

std::optional<uint16_t> ParsePort(std::string_view text, bool zero_ok = false) {
  // Five characters at most, so the value cannot overflow; "80a" fails because from_chars must use
  // up the whole text.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || (value == 0 && !zero_ok) ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string NewToken() {
  std::random_device random;  // the system's entropy source
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    // Eight words of 32 bits give eight digits each, lowest four bits first: 0x1234ABCD becomes
    // "dcba4321".
    const uint32_t word = random();
    for (int b = 0; b < 8; ++b) token.push_back(kHex[(word >> (4 * b)) & 0xF]);
  }
  return token;
}

bool TokenMatches(std::string_view given, std::string_view token) {
  // An empty token matches nothing, so a server without one refuses instead of letting everybody
  // in.
  if (given.size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

std::string ListenAddress::Text() const {
  return Ipv4Text(address) + ":" + std::to_string(port);
}

std::optional<ListenAddress> ParseListen(std::string_view text, std::string* error) {
  ListenAddress out;
  out.address = 0x7F000001;
  const size_t colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto port = ParsePort(text.substr(colon + 1), true);
    if (!port) {
      if (error) *error = "--listen: the port must be 0 (any free port) to 65535";
      return std::nullopt;
    }
    out.port = *port;
  }
  if (host == "localhost") host = "127.0.0.1";
  if (!host.empty()) {
    const auto address = ParseIpv4(std::string(host));
    if (!address) {
      if (error) *error = "--listen: give an IPv4 address and port, e.g. 127.0.0.1:8420";
      return std::nullopt;
    }
    out.address = *address;
  }
  return out;
}

bool HostAllowed(std::string_view host, const ListenAddress& listen) {
  const size_t colon = host.rfind(':');
  // A Host without a port is refused, even where a browser leaves out the scheme's default port.
  if (colon == std::string_view::npos) return false;
  const auto port = ParsePort(host.substr(colon + 1));
  if (!port || *port != listen.port) return false;
  const std::string name(host.substr(0, colon));
  if (name == "localhost") return listen.loopback();
  const auto address = ParseIpv4(name);
  if (!address) return false;
  // On every address any IPv4 literal will do; host names have already failed in ParseIpv4.
  if (listen.address == 0) return true;
  return *address == listen.address;
}

bool OriginAllowed(std::string_view origin, std::string_view host, bool tls) {
  if (origin.empty()) return true;
  return origin == (tls ? "https://" : "http://") + std::string(host);
}

std::optional<std::string> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  return std::string(authorization.substr(kScheme.size()));
}

std::optional<std::string> CookieValue(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const size_t end = cookies.find(';');
    // For the last pair end is npos, and substr then takes the rest.
    std::string_view pair = cookies.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool IsOpenableUrl(std::string_view url) {
  if (!(url.starts_with("http://") || url.starts_with("https://"))) return false;
  for (unsigned char c : url) {
    // Bytes outside ASCII are refused too, so such characters must come percent-encoded.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '\\' || c == '`') return false;
  }
  return true;
}

}  // namespace kvr::dashboard
