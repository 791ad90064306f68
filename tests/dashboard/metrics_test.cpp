// The metrics for Prometheus, byte for byte: the text exposition format, label values escaped
// (device and user texts are untrusted), and the presence counts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/metrics.h"

namespace kvr::testing {
namespace {

using dashboard::MetricsText;
using dashboard::PresenceCounts;
using nlohmann::json;

// Checks the dashboard's metrics functions against fixed inputs, with no engine, clock or network
// involved. A device row and a PresenceCounts go into MetricsText, and the text that comes back is
// compared whole or searched for single samples. The remaining tests call the helpers for label
// escaping, UTC parsing and the JSON form of the counts directly. The tests share no state, so
// their order does not matter. Rows are built here without a name, and rssi is taken as json so
// that a caller can pass null for a device with no signal.
json Row(const std::string& address, const std::string& mac, bool online, json rssi,
         const std::string& last_seen) {
  return {{"address", address},      {"mac", mac},
          {"model", "kVR-DIO"},      {"model_code", 176},
          {"firmware", "V02.01"},    {"location", "Lab bench 01"},
          {"rssi_dbm", rssi},        {"online", online},
          {"last_seen", last_seen},  {"busy", false},
          {"pending", json::array()}};
}

TEST(Metrics, TheTableInTheTextFormat) {
  // The second device is offline with a null signal, so it gets an up sample of 0 and a last-seen
  // sample but no signal sample. Its last_seen is 100 seconds before the first one's, hence
  // 1798883900 against 1798884000.
  const json devices =
      json::array({Row("10.77.0.11", "02:5E:91:C3:60:01", true, -41, "2027-01-02T10:00:00Z"),
                   Row("10.77.0.12", "02:5E:91:C3:AF:02", false, nullptr, "2027-01-02T09:58:20Z")});
  PresenceCounts presence;
  presence.online = 1;
  presence.offline = 1;
  // The half second is dropped in the output: 1798884030500 ms becomes 1798884030 s, just as the
  // 60000 ms interval becomes 60.
  presence.checked_ms = 1798884030500;  // 2027-01-02T10:00:30.5Z
  presence.interval_ms = 60000;

  // The label order is part of the comparison. The row has no name, yet the label is still
  // expected, with an empty value.
  const std::string labels1 =
      R"({mac="02:5E:91:C3:60:01",address="10.77.0.11",model="kVR-DIO",firmware="V02.01",)"
      R"(location="Lab bench 01",name=""})";
  const std::string labels2 =
      R"({mac="02:5E:91:C3:AF:02",address="10.77.0.12",model="kVR-DIO",firmware="V02.01",)"
      R"(location="Lab bench 01",name=""})";
  const std::string expected =
      "# HELP kvr_device_up Whether the device answered when it was last looked at: presence "
      "check, scan or job.\n"
      "# TYPE kvr_device_up gauge\n"
      "kvr_device_up" +
      labels1 +
      " 1\n"
      "kvr_device_up" +
      labels2 +
      " 0\n"
      "# HELP kvr_device_signal_dbm The Wi-Fi signal in the device's last record, in dBm.\n"
      "# TYPE kvr_device_signal_dbm gauge\n"
      "kvr_device_signal_dbm" +
      labels1 +
      " -41\n"
      "# HELP kvr_device_last_seen_timestamp_seconds When the device last answered, in seconds "
      "since 1970 (UTC).\n"
      "# TYPE kvr_device_last_seen_timestamp_seconds gauge\n"
      "kvr_device_last_seen_timestamp_seconds" +
      labels1 +
      " 1798884000\n"
      "kvr_device_last_seen_timestamp_seconds" +
      labels2 +
      " 1798883900\n"
      "# HELP kvr_devices The known devices, online and offline.\n"
      "# TYPE kvr_devices gauge\n"
      "kvr_devices{state=\"online\"} 1\n"
      "kvr_devices{state=\"offline\"} 1\n"
      "# HELP kvr_presence_interval_seconds How often the presence check looks at every known "
      "device (0: never).\n"
      "# TYPE kvr_presence_interval_seconds gauge\n"
      "kvr_presence_interval_seconds 60\n"
      "# HELP kvr_presence_checked_timestamp_seconds When the last presence check ended, in "
      "seconds since 1970 (UTC).\n"
      "# TYPE kvr_presence_checked_timestamp_seconds gauge\n"
      "kvr_presence_checked_timestamp_seconds 1798884030\n";
  EXPECT_EQ(MetricsText(devices, presence), expected);
}

TEST(Metrics, UntrustedTextsCannotBreakOutOfTheirLabel) {
  json row = Row("10.77.0.11", "02:5E:91:C3:60:01", true, -41, "2027-01-02T10:00:00Z");
  // The quote and brace would end the label set early if they were left unescaped.
  row["location"] = R"(Hall "B" \ 2"} 1)";
  // Here \n is a real line break, so unescaped the rest would read as a second kvr_device_up
  // sample.
  row["name"] = "Pump\nkvr_device_up{mac=\"x\"} 1";
  // A lone backslash would escape the label's closing quote if it were not doubled.
  row["model"] = "\\";
  const std::string text = MetricsText(json::array({row}), PresenceCounts{});
  // Inside the raw strings \n is a backslash and an n; only the last, ordinary literal is a real
  // line end.
  EXPECT_NE(text.find(R"(kvr_device_up{mac="02:5E:91:C3:60:01",address="10.77.0.11",)"
                      R"(model="\\",firmware="V02.01",location="Hall \"B\" \\ 2\"} 1",)"
                      R"(name="Pump\nkvr_device_up{mac=\"x\"} 1"} 1)"
                      "\n"),
            std::string::npos)
      << text;
  // Every line is a comment or one sample of ours: nothing the texts carried starts a line.
  size_t samples = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // Must stop the test here: npos + 1 wraps to 0, and the loop would start over forever.
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    // A forged sample would also begin with kvr_ and pass the prefix check below, so the samples
    // are counted too.
    if (line.rfind("kvr_device_up{", 0) == 0) ++samples;
    EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("kvr_", 0) == 0) << line;
    at = end + 1;
  }
  EXPECT_EQ(samples, 1u);
  // Before the check has run: no time, interval 0, a device without a signal and never seen.
  json quiet = Row("10.77.0.13", "02:5E:91:C3:6A:03", false, nullptr, "");
  // Removes the key altogether, so an absent last_seen is tested rather than an empty one.
  quiet.erase("last_seen");
  const std::string none = MetricsText(json::array({quiet}), PresenceCounts{});
  // The brace limits the search to samples, since HELP and TYPE lines have a space after the name.
  EXPECT_EQ(none.find("kvr_device_signal_dbm{"), std::string::npos);
  EXPECT_EQ(none.find("kvr_device_last_seen_timestamp_seconds{"), std::string::npos);
  // This metric has no labels, so the leading line break is what tells a sample from its header
  // lines.
  EXPECT_EQ(none.find("\nkvr_presence_checked_timestamp_seconds "), std::string::npos);
  EXPECT_NE(none.find("\nkvr_presence_interval_seconds 0\n"), std::string::npos);
}

TEST(Metrics, LabelValueEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\\n", "\\\\n"},  // a backslash and an n stay two characters
      {"Hall \xC3\xA9", "Hall \xC3\xA9"},
      {"tab\there", "tab\there"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dashboard::PrometheusLabelValue(in), out) << in;
}

TEST(Metrics, UtcTimesAndTheirRefusals) {
  EXPECT_EQ(dashboard::ParseUtcSeconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(dashboard::ParseUtcSeconds("2027-01-02T10:00:00Z"), 1798884000);
  // The last second of a leap day, one before 1709251200, the start of March 1.
  EXPECT_EQ(dashboard::ParseUtcSeconds("2024-02-29T23:59:59Z"), 1709251199);
  // The signed year and the letter in the minutes keep the right length, so a check of length and
  // separators alone would let them through.
  for (const char* bad : {"", "2027-01-02 10:00:00Z", "2027-01-02T10:00:00", "2027-13-02T10:00:00Z",
                          "2027-01-02T24:00:00Z", "2027-01-02T10:00:00+01", "+027-01-02T10:00:00Z",
                          "2027-01-02T10:0a:00Z"}) {
    EXPECT_FALSE(dashboard::ParseUtcSeconds(bad).has_value()) << bad;
  }
}

TEST(Metrics, PresenceInJson) {
  PresenceCounts presence;
  // Before a check has ended, checked is null rather than a time in 1970.
  EXPECT_EQ(dashboard::PresenceJson(presence),
            (json{{"online", 0}, {"offline", 0}, {"checked", nullptr}, {"interval_s", 0}}));
  presence.online = 38;
  presence.offline = 2;
  presence.checked_ms = 1798884030500;
  presence.interval_ms = 60000;
  EXPECT_EQ(dashboard::PresenceJson(presence), (json{{"online", 38},
                                                     {"offline", 2},
                                                     {"checked", "2027-01-02T10:00:30Z"},
                                                     {"interval_s", 60}}));
}

}  // namespace
}  // namespace kvr::testing
