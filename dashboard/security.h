#pragma once
// The dashboard's access rules: a fresh token per start, the listening address, and the Host and
// Origin checks that keep other web sites (DNS rebinding, cross-site requests) out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::dashboard {

inline constexpr uint16_t kDefaultPort = 8420;
inline constexpr const char* kTokenCookie = "kvr_token";

// 32 random bytes as 64 hexadecimal digits.
std::string NewToken();
// Compares in time that does not depend on where the texts differ.
bool TokenMatches(std::string_view given, std::string_view token);

struct ListenAddress {
  uint32_t address = 0;  // host order; 0 is every address
  uint16_t port = kDefaultPort;
  bool loopback() const { return (address >> 24) == 127; }
  std::string Text() const;  // "127.0.0.1:8420"
};

// "ADDR:PORT", "ADDR" (the default port) or ":PORT" (loopback); IPv4 only. Port 0 is any free
// port.
std::optional<ListenAddress> ParseListen(std::string_view text, std::string* error);

// The Host header names this server: the listening address with its port, "localhost" with the
// port on loopback, or, listening on every address, any IPv4 address with the port. A name that
// resolves elsewhere (DNS rebinding) is refused.
bool HostAllowed(std::string_view host, const ListenAddress& listen);
// No Origin (scripts, curl) or exactly this server's own origin (https:// when it serves TLS).
bool OriginAllowed(std::string_view origin, std::string_view host, bool tls = false);

// The token of "Authorization: Bearer TOKEN", or of the cookie kvr_token.
std::optional<std::string> BearerToken(std::string_view authorization);
std::optional<std::string> CookieValue(std::string_view cookie_header, std::string_view name);

// An address opened in the user's browser: http or https, no spaces or control characters.
bool IsOpenableUrl(std::string_view url);

}  // namespace kvr::dashboard
