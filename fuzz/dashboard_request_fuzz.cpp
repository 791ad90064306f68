// The dashboard's request checks take whatever a browser or a script sends: a body is a JSON
// object of known keys or refused, every refusal is a one-line message with an HTTP status, what
// passes is within the API's limits, and the Host, Origin, cookie and token checks let through only
// what they name.
//
// The input is the request body; its first line is also given as each header's value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/requests.h"
#include "dashboard/security.h"
#include "protocol/text.h"

namespace {

using kvr::dashboard::Refusal;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

void RequireRefusal(const Refusal& r) {
  Require(!r.message.empty());
  Require(r.message.find_first_of("\r\n") == std::string::npos);
  Require(r.status >= 400 && r.status < 500);
}

void CheckBody(const std::string& body) {
  const std::vector<std::string> known = {"targets", "ranges",   "changes",
                                          "reboot",  "parallel", "validate_only"};
  Refusal refusal;
  const auto object = kvr::dashboard::ParseObject(body, known, &refusal);
  if (!object) {
    RequireRefusal(refusal);
    return;
  }
  Require(object->is_object());
  for (const auto& item : object->items()) {
    Require(std::find(known.begin(), known.end(), item.key()) != known.end());
  }

  Refusal r;
  if (const auto targets = kvr::dashboard::ParseTargets(*object, &r)) {
    Require(!targets->empty() && targets->size() <= kvr::dashboard::kMaxTargets);
    std::vector<uint32_t> sorted = *targets;
    std::sort(sorted.begin(), sorted.end());
    Require(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
  } else {
    RequireRefusal(r);
  }

  r = {};
  if (const auto ranges = kvr::dashboard::ParseRanges(*object, &r)) {
    Require(!ranges->empty() && ranges->size() <= kvr::dashboard::kMaxRanges);
  } else {
    RequireRefusal(r);
  }

  r = {};
  if (const auto parallel = kvr::dashboard::ParseParallel(*object, 7, &r)) {
    Require(*parallel >= 1 && *parallel <= kvr::dashboard::kMaxParallel);
  } else {
    RequireRefusal(r);
  }

  if (object->contains("changes")) {
    r = {};
    const bool reboot = object->value("reboot", false) == true;
    if (const auto changes = kvr::dashboard::ParseChanges((*object)["changes"], reboot, &r)) {
      Require(!changes->Empty());
    } else {
      RequireRefusal(r);
    }
  }
}

void CheckHeaders(std::string_view value) {
  using kvr::dashboard::ListenAddress;
  for (const ListenAddress listen :
       {ListenAddress{0x7F000001, 8420}, ListenAddress{0, 8420}, ListenAddress{0x0A010203, 80}}) {
    if (kvr::dashboard::HostAllowed(value, listen)) {
      // NAME:PORT, the port this server's, the name loopback's or this server's address.
      const size_t colon = value.rfind(':');
      Require(colon != std::string_view::npos);
      const std::string_view port = value.substr(colon + 1);
      Require(!port.empty() && port.size() <= 5 &&
              std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }));
      Require(std::stoi(std::string(port)) == listen.port);
      const std::string name(value.substr(0, colon));
      if (name == "localhost") {
        Require(listen.loopback());
      } else {
        const auto address = kvr::ParseIpv4(name);
        Require(address && (listen.address == 0 || *address == listen.address));
      }
    }
  }
  if (kvr::dashboard::OriginAllowed(value, "127.0.0.1:8420")) {
    Require(value.empty() || value == "http://127.0.0.1:8420");
  }
  if (const auto token = kvr::dashboard::BearerToken(value)) {
    Require(value.starts_with("Bearer ") && value.substr(7) == *token);
  }
  if (const auto cookie = kvr::dashboard::CookieValue(value, "kvr_token_8420")) {
    Require(cookie->find(';') == std::string::npos);
    Require(value.find("kvr_token_8420=" + *cookie) != std::string_view::npos);
  }
  const std::string token(64, 'a');
  Require(kvr::dashboard::TokenMatches(value, token) == (value == token));
  std::string error;
  if (const auto listen = kvr::dashboard::ParseListen(value, &error)) {
    const auto again = kvr::dashboard::ParseListen(listen->Text(), nullptr);
    Require(again && again->address == listen->address && again->port == listen->port);
  } else {
    Require(!error.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  CheckBody(body);
  CheckHeaders(std::string_view(body).substr(0, body.find('\n')));
  return 0;
}
