/*
 * Renders the device table and the presence counts as text for a Prometheus scrape, and the counts
 * alone as JSON. MetricsText goes through the rows once per metric, because the format wants the
 * samples of one metric together under their HELP and TYPE lines. Family writes those two lines
 * and DeviceLabels the label set, with its values escaped. A reading that is missing leaves its
 * sample out instead of reporting a false zero. Nothing is kept between calls.
 */
#include "dashboard/metrics.h"

#include <charconv>
#include <cstdio>

#include "fleet/output.h"

namespace kvr::dashboard {

using nlohmann::json;

// One pass over the input, so a backslash added by an escape isn't escaped again.
std::string PrometheusLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end; January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11. The -3 wraps in unsigned arithmetic and the sum
  // wraps back, so m = 3 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The caller must make sure that at + count lies within the text. Parsing into an unsigned accepts
// no sign or space, and the check of the end refuses a field with fewer digits, such as "1:".
std::optional<unsigned> Digits(std::string_view text, size_t at, size_t count) {
  unsigned value = 0;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + count, value);
  if (ec != std::errc() || end != first + count) return std::nullopt;
  return value;
}

// A missing key or a value that isn't a string gives an empty text, so a label is still written
// and the label set is the same for every device.
std::string Text(const json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The labels every device metric carries: which device, and what it runs.
std::string DeviceLabels(const json& row) {
  std::string out = "{";
  bool first = true;
  for (const char* key : {"mac", "address", "model", "firmware", "location", "name"}) {
    if (!first) out += ',';
    first = false;
    out += key;
    out += "=\"" + PrometheusLabelValue(Text(row, key)) + "\"";
  }
  return out + "}";
}

// Whole seconds as an integer, others with their fraction ("0.25").
std::string SecondsText(int64_t ms) {
  // The fraction has three digits: 1500 ms gives "1.500".
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  return text;
}

void Family(std::string& out, const char* name, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " gauge\n";
}

}  // namespace

// The length and the separators are checked first, which keeps the fixed offsets given to Digits
// inside the text.
std::optional<int64_t> ParseUtcSeconds(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2),
             h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  // A second of 60 is let through for leap seconds and counts as the first second of the next
  // minute.
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
      *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  return DaysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::string MetricsText(const json& devices, const PresenceCounts& presence) {
  std::string out;
  // Anything but an array counts as no devices; the headers and the totals are still written.
  const json rows = devices.is_array() ? devices : json::array();

  Family(out, "kvr_device_up",
         "Whether the device answered when it was last looked at: presence check, scan or job.");
  for (const json& row : rows) {
    const bool online = row.value("online", false);
    out += "kvr_device_up" + DeviceLabels(row) + (online ? " 1\n" : " 0\n");
  }

  Family(out, "kvr_device_signal_dbm", "The Wi-Fi signal in the device's last record, in dBm.");
  for (const json& row : rows) {
    const auto it = row.find("rssi_dbm");
    if (it == row.end() || !it->is_number_integer()) continue;
    out += "kvr_device_signal_dbm" + DeviceLabels(row) + " " + std::to_string(it->get<int64_t>()) +
           "\n";
  }

  Family(out, "kvr_device_last_seen_timestamp_seconds",
         "When the device last answered, in seconds since 1970 (UTC).");
  for (const json& row : rows) {
    const auto seen = ParseUtcSeconds(Text(row, "last_seen"));
    if (!seen) continue;
    out += "kvr_device_last_seen_timestamp_seconds" + DeviceLabels(row) + " " +
           std::to_string(*seen) + "\n";
  }

  Family(out, "kvr_devices", "The known devices, online and offline.");
  out += "kvr_devices{state=\"online\"} " + std::to_string(presence.online) + "\n";
  out += "kvr_devices{state=\"offline\"} " + std::to_string(presence.offline) + "\n";

  Family(out, "kvr_presence_interval_seconds",
         "How often the presence check looks at every known device (0: never).");
  out += "kvr_presence_interval_seconds " + SecondsText(presence.interval_ms) + "\n";

  Family(out, "kvr_presence_checked_timestamp_seconds",
         "When the last presence check ended, in seconds since 1970 (UTC).");
  // Before the first completed check there is no time to report, so the metric has its header but
  // no sample.
  if (presence.checked_ms) {
    out += "kvr_presence_checked_timestamp_seconds " + std::to_string(*presence.checked_ms / 1000) +
           "\n";
  }
  return out;
}

json PresenceJson(const PresenceCounts& presence) {
  // A whole number of seconds stays an integer in the JSON, and 1500 ms becomes 1.5.
  return {{"online", presence.online},
          {"offline", presence.offline},
          {"checked", presence.checked_ms ? json(fleet::UtcText(*presence.checked_ms)) : json()},
          {"interval_s", presence.interval_ms % 1000 == 0
                             ? json(presence.interval_ms / 1000)
                             : json(static_cast<double>(presence.interval_ms) / 1000.0)}};
}

}  // namespace kvr::dashboard
