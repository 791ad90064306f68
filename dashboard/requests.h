#pragma once
// The API's request bodies, checked before anything is sent: targets, ranges and the changes of a
// settings write. Every refusal is one line for the response body; none repeats a secret.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/change_set.h"

namespace kvr::dashboard {

inline constexpr size_t kMaxTargets = 4096;      // targets one request may name
inline constexpr size_t kMaxRanges = 64;         // ranges one scan may name
inline constexpr size_t kMaxJsonBody = 1 << 20;  // bytes of a JSON request
inline constexpr int kMaxParallel = 256;

// A refusal: HTTP status and message.
struct Refusal {
  int status = 400;
  std::string message;
};

// The body as a JSON object whose keys are all among `known`.
std::optional<nlohmann::json> ParseObject(const std::string& body,
                                          const std::vector<std::string>& known, Refusal* refusal);

// "targets": IPv4 address texts, 1 to kMaxTargets, each kept once in the order given.
std::optional<std::vector<uint32_t>> ParseTargets(const nlohmann::json& body, Refusal* refusal);

// "ranges": range texts as kvrctl takes them (CIDR, a-b, an address), or "subnet" for the
// adapter's subnet. At least one; the hosts of all together within the scan limit.
std::optional<std::vector<std::string>> ParseRanges(const nlohmann::json& body, Refusal* refusal);

// "parallel": devices worked on at once; `fallback` when absent.
std::optional<int> ParseParallel(const nlohmann::json& body, int fallback, Refusal* refusal);

// "changes": the keys of a settings table's columns, keys given by value (ap_key, sta_key,
// web_key) instead of their *_file columns; "reboot" there or beside it. Validated as kvrctl set
// validates them.
std::optional<fleet::ChangeSet> ParseChanges(const nlohmann::json& changes, bool reboot,
                                             Refusal* refusal);

// The same checks for changes typed as text (a settings table row); messages name JSON keys.
std::optional<fleet::ChangeSet> ValidateChangeText(const fleet::ChangeText& text, Refusal* refusal);

// kvrctl's option names in validation messages, as the API's keys ("--ap-ssid" -> "ap_ssid").
std::string ApiWording(std::string message);

}  // namespace kvr::dashboard
