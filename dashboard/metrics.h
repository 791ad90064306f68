#pragma once
// GET /metrics: the device table in Prometheus' text exposition format (version 0.0.4), for the
// monitoring a site already runs, and GET /api/presence in JSON.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dashboard/presence.h"

namespace kvr::dashboard {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value between its double quotes: backslash, double quote and line feed escaped, as the
// format wants; device and user texts are untrusted.
std::string PrometheusLabelValue(std::string_view text);

// "2026-12-16T08:00:00Z" (UtcText) as seconds since 1970; none for any other text.
std::optional<int64_t> ParseUtcSeconds(std::string_view text);

// The metrics of `devices` (rows as GET /api/devices answers them) and of the presence check.
std::string MetricsText(const nlohmann::json& devices, const PresenceCounts& presence);

// {"online": N, "offline": M, "checked": UTC text or null, "interval_s": S}
nlohmann::json PresenceJson(const PresenceCounts& presence);

}  // namespace kvr::dashboard
