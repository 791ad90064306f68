/*
 * Turns a recorded point of a device's settings into a change set and describes what applying it
 * to a target would do. ParseRestoreSource reads the device and the optional time; DesiredState
 * passes the recorded settings and the given keys through fleet::ValidateChanges and collects what
 * it skips in left_alone. The two preview functions combine the point, that state and the compared
 * job, one as JSON and one as lines of text, and both ask IsReplacement whether the boards differ.
 */
#include "inventory/restore.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "fleet/change_diff.h"
#include "fleet/output.h"
#include "protocol/text.h"

namespace kvr::inventory {

namespace {

// Exactly `n` decimal digits at `pos`.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  // Text that ends too early gives nothing here, so callers may ask for a fixed position without
  // checking the length first.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<std::string> Value(const RestorePoint& p, const std::string& field) {
  for (const auto& [f, v] : p.settings) {
    if (f == field) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> ParseUtcTime(const std::string& text) {
  // Text without a zone is read as UTC too. Another offset such as +02:00 is not stripped, and the
  // fixed-position checks below then refuse it.
  std::string_view s = text;
  // The zone: UTC only.
  if (s.ends_with("Z") || s.ends_with("z")) {
    s.remove_suffix(1);
  } else if (s.ends_with("+00:00") || s.ends_with("-00:00")) {
    s.remove_suffix(6);
  }
  const auto year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const auto hour = Digits(s, 11, 2), minute = Digits(s, 14, 2);
  // The missing-digit tests come first and short-circuit: the minute needs 16 characters, so the
  // separator indexes after it stay within the text.
  if (!year || !month || !day || !hour || !minute || s.size() < 16 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':') {
    return std::nullopt;
  }
  int second = 0;
  int64_t span_ms = 60000;  // what the text covers: its last unit
  int64_t fraction_ms = 0;
  if (s.size() > 16) {
    const auto sec = Digits(s, 17, 2);
    if (s[16] != ':' || !sec) return std::nullopt;
    second = *sec;
    span_ms = 1000;
    if (s.size() > 19) {
      if (s[19] != '.' || s.size() == 20) return std::nullopt;
      // Each digit is worth a tenth of the one before: .25 gives 200 + 50 = 250 ms. From the
      // fourth digit on scale is 0, so further digits are checked but add nothing.
      int64_t scale = 100;
      span_ms = 1;
      for (size_t i = 20; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        fraction_ms += (s[i] - '0') * scale;
        scale /= 10;
      }
      // Below a millisecond the store has no finer times: 15:44:03.0005 is 15:44:03.000.
    }
  }
  // Digits yields no negative numbers, so upper bounds are enough. A leap second written as :60 is
  // refused.
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{*year},
                            std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // Refuses dates the calendar lacks, such as month 13 or 30 February, before sys_days converts
  // them.
  if (!date.ok()) return std::nullopt;
  const int64_t days = sys_days(date).time_since_epoch().count();
  // The 64-bit days keeps the product in 64 bits. For 1970-01-02T00:01, days is 1 and this gives
  // (24 * 60 + 1) * 60000 = 86460000; the minute's span then makes the result 86519999, the last
  // millisecond before 00:02.
  const int64_t ms = ((days * 24 + *hour) * 60 + *minute) * 60000 + second * 1000 + fraction_ms;
  return ms + span_ms - 1;
}

RestoreSource ParseRestoreSource(const std::string& text) {
  RestoreSource out;
  const size_t at = text.find('@');
  // Without an @, find gives npos and substr takes the whole text; at_ms then stays empty.
  // "DEVICE@" has an empty time, which ParseUtcTime refuses.
  out.device = text.substr(0, at);
  if (out.device.empty()) throw RestoreInputError("--from: give a device (a MAC or an address)");
  if (at == std::string::npos) return out;
  const std::string time = text.substr(at + 1);
  out.at_ms = ParseUtcTime(time);
  if (!out.at_ms) {
    throw RestoreInputError("--from: \"" + time +
                            "\" is not a time in UTC as the history prints it "
                            "(2027-01-02T15:44:03Z)");
  }
  return out;
}

RestoreState DesiredState(const RestorePoint& point, const RestoreKeys& keys, bool reboot) {
  RestoreState out;
  fleet::ChangeText text;
  // Each recorded setting alone first, so that one that cannot be written (a location a device
  // never had) is left as it is rather than refusing the rest.
  auto take = [&](const std::string& field, auto apply) {
    const auto value = Value(point, field);
    if (!value) return;
    // A scratch change text holding just this field shows whether the value is valid by itself;
    // only then is it applied to the shared text.
    fleet::ChangeText one;
    apply(one, *value);
    const fleet::ChangeParse parsed = fleet::ValidateChanges(one);
    if (!parsed.changes) {
      out.left_alone.push_back(field + ": left as it is (the recorded value cannot be written: " +
                               (parsed.errors.empty() ? std::string() : parsed.errors.front()) +
                               ")");
      return;
    }
    apply(text, *value);
  };
  take("location", [](fleet::ChangeText& t, const std::string& v) { t.location = v; });
  take("ap_ssid", [](fleet::ChangeText& t, const std::string& v) { t.ap_ssid = v; });
  take("sta_ssid", [](fleet::ChangeText& t, const std::string& v) { t.sta_ssid = v; });
  take("wifi_mode", [](fleet::ChangeText& t, const std::string& v) { t.mode = v; });
  take("modbus_port", [](fleet::ChangeText& t, const std::string& v) { t.modbus_port = v; });
  take("static", [](fleet::ChangeText& t, const std::string& v) {
    if (v == "off") {
      t.no_static = true;
    } else {
      t.static_address = v;
    }
  });

  // A key type that needs a key is restored only with its key: without it the device would keep
  // a key nobody chose for this type.
  const auto ap_type = Value(point, "ap_key_type");
  // An unrecorded type compares unequal to "open", so it falls through to the last branch. There,
  // as with an open network, a given key is an error rather than being dropped silently. The
  // station's block below follows the same four cases.
  if (ap_type == "open") {
    if (keys.ap_key) {
      throw RestoreInputError(
          "the access point was open at that point: no access-point key to "
          "restore");
    }
    text.ap_open = true;
  } else if (ap_type && keys.ap_key) {
    text.ap_key = keys.ap_key;
  } else if (ap_type) {
    out.left_alone.push_back(
        "ap_key: left as it is (no key given), and with it the access "
        "point's key type (" +
        *ap_type + " at that point)");
  } else if (keys.ap_key) {
    throw RestoreInputError("no access-point key type was recorded: the key has no place");
  }
  const auto sta_type = Value(point, "sta_key_type");
  if (sta_type == "open") {
    if (keys.sta_key) {
      throw RestoreInputError("the station was open at that point: no station key to restore");
    }
    text.sta_key_type = "open";
  } else if (sta_type && keys.sta_key) {
    text.sta_key_type = *sta_type;
    text.sta_key = keys.sta_key;
  } else if (sta_type) {
    out.left_alone.push_back(
        "sta_key: left as it is (no key given), and with it the station's "
        "key type (" +
        *sta_type + " at that point)");
  } else if (keys.sta_key) {
    throw RestoreInputError("no station key type was recorded: the key has no place");
  }
  if (keys.web_key) {
    text.web_key = keys.web_key;
  } else {
    out.left_alone.push_back("web_key: left as it is (no key given)");
  }
  text.reboot = reboot;

  const fleet::ChangeParse parsed = fleet::ValidateChanges(text);
  if (parsed.changes) {
    out.desired = parsed.changes;
  } else {
    // A point with nothing to write is no input error: desired stays empty and the caller still
    // gets left_alone. The case is recognised by the start of the message, so rewording it in
    // ValidateChanges would turn such a restore into an exception.
    bool nothing = false;
    std::string all;
    for (const auto& e : parsed.errors) {
      nothing = nothing || e.starts_with("nothing to change");
      all += (all.empty() ? "" : "; ") + e;
    }
    // Only the keys can be wrong here (each recorded value was checked alone): their messages
    // never repeat what a key holds.
    if (!nothing) throw RestoreInputError(all);
  }
  return out;
}

bool IsReplacement(const RestorePoint& point, const fleet::Job& linked) {
  // Without a link the answer is false, which lets callers dereference linked.link once this
  // returns true. MACs are compared as text, so point.mac has to be written the way MacText writes
  // it.
  return linked.link && linked.link->MacText() != point.mac;
}

nlohmann::json RestorePreviewJson(const RestorePoint& point, const RestoreState& state,
                                  const fleet::Job& linked) {
  auto time = [](const std::optional<int64_t>& ms) {
    return ms ? nlohmann::json(UtcText(*ms)) : nlohmann::json(nullptr);
  };
  nlohmann::json changes = nlohmann::json::array();
  for (const fleet::FieldChange& f : linked.diff) {
    nlohmann::json c = {{"field", f.field}};
    // A secret field carries a flag in place of its before and after values, which keeps them out
    // of the JSON.
    if (f.secret) {
      c["secret"] = true;
    } else {
      c["from"] = f.before;
      c["to"] = f.after;
    }
    changes.push_back(c);
  }
  return {
      {"from",
       {{"mac", point.mac},
        {"site", point.site},
        {"name", point.name},
        {"tags", point.tags},
        {"address", point.address},
        {"at", time(point.at_ms)},
        {"changed", time(point.changed_ms)},
        {"replaced_by",
         point.replaced_by.empty() ? nlohmann::json(nullptr) : nlohmann::json(point.replaced_by)}}},
      {"to",
       {{"address", Ipv4Text(linked.address)},
        {"mac", linked.link ? nlohmann::json(linked.link->MacText()) : nlohmann::json(nullptr)}}},
      {"changes", changes},
      {"left_alone", state.left_alone},
      {"replaces", IsReplacement(point, linked)}};
}

std::vector<std::string> RestorePreviewLines(const RestorePoint& point, const RestoreState& state,
                                             const fleet::Job& linked) {
  std::vector<std::string> lines;
  const std::string label = point.name.empty() ? point.mac : point.name + " (" + point.mac + ")";
  lines.push_back(
      "the settings of " + label + " at " + point.site + " " +
      (point.at_ms ? "as they were at " + UtcText(*point.at_ms) : std::string("as last seen")) +
      (point.changed_ms ? ", last changed " + UtcText(*point.changed_ms) : ""));
  const std::string target = Ipv4Text(linked.address);
  if (linked.diff.empty()) lines.push_back(target + ": nothing differs");
  for (const fleet::FieldChange& f : linked.diff) {
    lines.push_back(target + ": " + fleet::DescribeFieldChange(f));
  }
  for (const std::string& l : state.left_alone) lines.push_back(l);
  if (IsReplacement(point, linked)) {
    lines.push_back(linked.link->MacText() + " takes the name and tags of " + point.mac +
                    ", which is marked replaced");
    // An earlier replacement is mentioned only when it was a different board; restoring again onto
    // the same one adds no line.
    if (!point.replaced_by.empty() && point.replaced_by != linked.link->MacText()) {
      lines.push_back(point.mac + " was replaced by " + point.replaced_by + " before");
    }
  }
  return lines;
}

}  // namespace kvr::inventory
