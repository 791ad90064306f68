/*
 * Turns the JSON of a dashboard request into checked values, or into a Refusal with a status and
 * one line of text. ParseObject comes first, with the limit on size and the list of known keys;
 * the other parsers then read their own key from the object it returns. ParseChanges gathers the
 * settings as text and passes them to ValidateChangeText, which the table import also uses, so
 * both ways in share the same rules. The parsers keep no state, and an empty optional means that
 * the refusal, if one was passed, has been filled in.
 */
#include "dashboard/requests.h"

#include <algorithm>
#include <utility>

#include "fleet/target_range.h"
#include "protocol/text.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

// Goes with the assignments in ParseChanges: a key listed here without one there would be accepted
// and then silently dropped.
const std::vector<std::string> kChangeKeys = {"location", "ap_ssid",      "ap_key_type", "ap_key",
                                              "sta_ssid", "sta_key_type", "sta_key",     "mode",
                                              "static",   "modbus_port",  "web_key",     "reboot"};

// A refusal is one line of plain text: the texts it quotes from the request (a key, a target)
// may hold line breaks and other control characters, which it shows as '?'.
template <typename T>
std::optional<T> Fail(Refusal* refusal, std::string message, int status = 400) {
  for (char& c : message) {
    // The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would be
    // negative and turn into '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (refusal) *refusal = {status, std::move(message)};
  return std::nullopt;
}

}  // namespace

// Validation errors speak of command-line options; this puts the JSON keys in their place, so
// "--modbus-port" reads "modbus_port".
std::string ApiWording(std::string message) {
  static const std::vector<std::pair<std::string, std::string>> kNames = {
      {"--sta-key-type", "sta_key_type"},
      {"--ap-ssid", "ap_ssid"},
      {"--sta-ssid", "sta_ssid"},
      {"--modbus-port", "modbus_port"},
      {"--location", "location"},
      {"--no-static", "static \"off\""},
      {"--static", "static"},
      {"--mode", "mode"},
      {"--ap-open", "ap_key_type \"open\""},
      {"access-point key", "ap_key"},
      {"station key", "sta_key"},
      {"web key", "web_key"}};
  for (const auto& [from, to] : kNames) {
    // The search goes on behind the inserted text, so a replacement is not searched again for the
    // same name.
    for (size_t at = message.find(from); at != std::string::npos;
         at = message.find(from, at + to.size())) {
      message.replace(at, from.size(), to);
    }
  }
  return message;
}

std::optional<json> ParseObject(const std::string& body, const std::vector<std::string>& known,
                                Refusal* refusal) {
  // Checked before parsing, so an oversized body costs no parse.
  if (body.size() > kMaxJsonBody) {
    return Fail<json>(refusal,
                      "the request is larger than " + std::to_string(kMaxJsonBody) + " bytes", 413);
  }
  // With exceptions turned off, a syntax error comes back as a discarded value.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail<json>(refusal, "the body is not valid JSON");
  if (!j.is_object()) return Fail<json>(refusal, "the body must be a JSON object");
  for (const auto& item : j.items()) {
    // A misspelt key is refused by name; if it were ignored, the caller would think it had taken
    // effect.
    if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
      return Fail<json>(refusal, "unknown key \"" + item.key() + "\"");
    }
  }
  return j;
}

std::optional<std::vector<uint32_t>> ParseTargets(const json& body, Refusal* refusal) {
  using Out = std::vector<uint32_t>;
  if (!body.contains("targets")) return Fail<Out>(refusal, "\"targets\" is missing");
  const json& t = body["targets"];
  if (!t.is_array()) return Fail<Out>(refusal, "\"targets\" must be an array of addresses");
  if (t.empty()) return Fail<Out>(refusal, "\"targets\" names no device");
  // The limit counts the entries as sent, before duplicates are dropped, and so also bounds the
  // linear search below.
  if (t.size() > kMaxTargets) {
    return Fail<Out>(refusal, "\"targets\" names " + std::to_string(t.size()) +
                                  " devices; at most " + std::to_string(kMaxTargets) +
                                  " per request");
  }
  Out out;
  for (const json& item : t) {
    if (!item.is_string()) return Fail<Out>(refusal, "\"targets\" must hold address texts");
    const std::string text = item.get<std::string>();
    const auto address = ParseIpv4(text);
    if (!address) {
      return Fail<Out>(refusal, "\"targets\": \"" + text.substr(0, 40) + "\" is no IPv4 address");
    }
    // A device named twice is taken once, at its first place in the order: A, B, A gives A, B.
    if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  return out;
}

std::optional<std::vector<std::string>> ParseRanges(const json& body, Refusal* refusal) {
  using Out = std::vector<std::string>;
  if (!body.contains("ranges")) return Fail<Out>(refusal, "\"ranges\" is missing");
  const json& r = body["ranges"];
  if (!r.is_array() || r.empty()) {
    return Fail<Out>(refusal, "\"ranges\" must be a non-empty array of ranges");
  }
  if (r.size() > kMaxRanges) {
    return Fail<Out>(refusal, "\"ranges\": at most " + std::to_string(kMaxRanges) + " ranges");
  }
  Out out;
  std::vector<fleet::AddressRange> parsed;
  for (const json& item : r) {
    if (!item.is_string()) return Fail<Out>(refusal, "\"ranges\" must hold range texts");
    const std::string text = item.get<std::string>();
    // This word is passed on as it stands; it has no bounds here, so the expansion check below
    // doesn't cover it.
    if (text == "subnet") {
      out.push_back(text);
      continue;
    }
    const fleet::RangeParse p = fleet::ParseRange(text);
    if (!p.range) return Fail<Out>(refusal, "\"ranges\": " + p.error);
    parsed.push_back(*p.range);
    out.push_back(text);
  }
  std::string error;
  // Called for its verdict on the ranges taken together. The expanded addresses are dropped, and
  // the caller gets the texts back.
  if (!fleet::ExpandRanges(parsed, &error)) return Fail<Out>(refusal, "\"ranges\": " + error);
  return out;
}

std::optional<int> ParseParallel(const json& body, int fallback, Refusal* refusal) {
  // An absent key gives the caller's fallback, which is not checked against the limits.
  if (!body.contains("parallel")) return fallback;
  const json& p = body["parallel"];
  // The type is tested first because get would throw on a text. The range is tested in 64 bits,
  // before the value is narrowed: 4294967297 would otherwise turn into 1 and pass.
  if (!p.is_number_integer() || p.get<int64_t>() < 1 || p.get<int64_t>() > kMaxParallel) {
    return Fail<int>(
        refusal, "\"parallel\" must be a whole number from 1 to " + std::to_string(kMaxParallel));
  }
  return p.get<int>();
}

std::optional<fleet::ChangeSet> ValidateChangeText(const fleet::ChangeText& text,
                                                   Refusal* refusal) {
  const fleet::ChangeParse parsed = fleet::ValidateChanges(text);
  if (!parsed.changes) {
    std::string all;
    // Every error is reported, joined by "; ", so the user can correct them in one go.
    for (const auto& e : parsed.errors) all += (all.empty() ? "" : "; ") + ApiWording(e);
    return Fail<fleet::ChangeSet>(refusal, all);
  }
  return parsed.changes;
}

std::optional<fleet::ChangeSet> ParseChanges(const json& changes, bool reboot, Refusal* refusal) {
  using Out = fleet::ChangeSet;
  if (!changes.is_object()) return Fail<Out>(refusal, "\"changes\" must be a JSON object");
  fleet::ChangeText t;
  t.reboot = reboot;
  // Stops at the first bad key or type, unlike the validation at the end, which lists its errors
  // together. Until then the values are only collected as text.
  for (const auto& item : changes.items()) {
    const std::string& key = item.key();
    const json& v = item.value();
    if (std::find(kChangeKeys.begin(), kChangeKeys.end(), key) == kChangeKeys.end()) {
      if (key == "address" || key == "mac") {
        return Fail<Out>(refusal, "\"changes\": " + key + " names a device; use \"targets\"");
      }
      if (key.ends_with("_file")) {
        return Fail<Out>(refusal, "\"changes\": \"" + key +
                                      "\" is not taken here; give the key as " +
                                      key.substr(0, key.size() - 5));
      }
      return Fail<Out>(refusal, "\"changes\": unknown key \"" + key.substr(0, 40) + "\"");
    }
    if (key == "reboot") {
      if (!v.is_boolean()) return Fail<Out>(refusal, "\"changes\": reboot must be true or false");
      // Either source is enough: a false here does not cancel a reboot asked for by the parameter.
      t.reboot = t.reboot || v.get<bool>();
      continue;
    }
    std::string value;
    if (key == "modbus_port" && v.is_number_integer()) {
      // A port given as a number becomes text, so it meets the same validation as one given as a
      // string.
      value = std::to_string(v.get<int64_t>());
    } else if (v.is_string()) {
      value = v.get<std::string>();
    } else {
      return Fail<Out>(refusal, "\"changes\": " + key + " must be a text" +
                                    (key == "modbus_port" ? " or a whole number" : ""));
    }
    if (key == "location") t.location = value;
    if (key == "ap_ssid") t.ap_ssid = value;
    if (key == "ap_key") t.ap_key = value;
    if (key == "sta_ssid") t.sta_ssid = value;
    if (key == "sta_key_type") t.sta_key_type = value;
    if (key == "sta_key") t.sta_key = value;
    if (key == "mode") t.mode = value;
    if (key == "modbus_port") t.modbus_port = value;
    if (key == "web_key") t.web_key = value;
    // "wpa" is accepted but sets nothing; only "open" has a flag to set.
    if (key == "ap_key_type") {
      if (value == "open") {
        t.ap_open = true;
      } else if (value != "wpa") {
        return Fail<Out>(refusal, "\"changes\": ap_key_type must be open or wpa");
      }
    }
    // One JSON key feeds two fields: "off" sets the flag, and other text goes on as the address
    // for the validation to judge.
    if (key == "static") {
      if (value == "off") {
        t.no_static = true;
      } else {
        t.static_address = value;
      }
    }
  }
  auto set = ValidateChangeText(t, refusal);
  // If validation failed, set is empty and its refusal must stand, so this test comes second. A
  // valid request that asks for nothing is refused here.
  if (set && set->Empty()) return Fail<Out>(refusal, "\"changes\" changes nothing");
  return set;
}

}  // namespace kvr::dashboard
