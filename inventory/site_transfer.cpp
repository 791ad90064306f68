// A site as a document and back: the document's writer and its checks, and the store's side
// (SiteStore::Snapshot, SiteStore::ImportSite), each in one transaction.

#include "inventory/site_transfer.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "fleet/target_range.h"
#include "inventory/sqlite_db.h"
#include "protocol/text.h"

namespace kvr::inventory {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day is the last day of its year. January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // Cuts the years into blocks of 400, which all have the same length. C++ division truncates
  // toward zero, so 399 is taken off a negative year first to round down: year -1 falls in era -1,
  // not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. The term with 153 gives the days before a month counted
  // from March: 0 for March, 31 for April, 337 for February. 29 February is thus 337 + 28 = 365.
  // The subtraction of 3 wraps in unsigned arithmetic and still comes out right.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. ParseUtcMillisText relies on the two agreeing exactly, as it finds
// impossible dates by going there and back, so change them only together.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // Rounds down for days before the era's start as well, so that doe below is always from 0 to
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era. The
  // last term is for the era's last day: 146096 - 100 + 4 - 1 = 145999, which gives year 399 and
  // not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0 to 11. Day 365 of the year gives 1827 / 153 = 11, which is
  // February, and the next line then makes it the 29th.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

constexpr int64_t kMsPerDay = 86400000;
// 0001-01-01 to 9999-12-31: what four digits of a year hold.
const int64_t kEarliestMs = DaysFromCivil(1, 1, 1) * kMsPerDay;
// The last millisecond of the year 9999, found as the one before the year 10000 begins.
const int64_t kLatestMs = DaysFromCivil(10000, 1, 1) * kMsPerDay - 1;

// A problem with the document: where, and what.
struct Bad {
  // The whole sentence for the user, place included, such as "devices[2].mac: is missing";
  // ParseSiteDocument hands it on unchanged.
  std::string message;
};

// Ends the parse at the first problem: the Bad thrown here passes through all the parsers and is
// caught in ParseSiteDocument. As it never returns, the code after a failed check can use the
// value without an else branch.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw Bad{where + ": " + what};
}

// A text of the document quoted in a message: short, and without control characters.
std::string Quoted(const std::string& text) {
  std::string out = text.substr(0, 40);
  // The cast keeps the bytes of UTF-8 characters, 0x80 and up, from counting as negative and so as
  // control characters where char is signed.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return "\"" + out + (text.size() > 40 ? "...\"" : "\"");
}

// Returns a reference into the document, so it is good only as long as the document lives. A key
// that is present with null counts as present; the caller's own type check has to deal with it.
const json& Member(const json& object, const std::string& where, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) Fail(where, std::string("\"") + key + "\" is missing");
  return *it;
}

// Each parser of an object calls this first, as it also proves that the value is an object.
// Unknown keys are refused and not skipped, so that a misspelt optional key is reported and does
// not quietly lose its value.
void OnlyKeys(const json& object, const std::string& where,
              std::initializer_list<const char*> known) {
  if (!object.is_object()) Fail(where, "must be an object");
  for (const auto& item : object.items()) {
    const bool ok =
        std::any_of(known.begin(), known.end(), [&](const char* k) { return item.key() == k; });
    if (!ok) Fail(where, "unknown key " + Quoted(item.key()));
  }
}

// The limit counts bytes, not characters. An empty text passes, so callers that need one with
// content, as for a site's name or a tag, check that themselves.
std::string Text(const json& v, const std::string& where, size_t max_bytes,
                 bool multiline = false) {
  if (!v.is_string()) Fail(where, "must be a text");
  const std::string text = v.get<std::string>();
  if (const auto problem = LabelProblem(text, max_bytes, multiline)) Fail(where, *problem);
  return text;
}

// A missing key and null both mean "no value". An empty text is a value and comes back as one.
std::optional<std::string> OptionalText(const json& object, const std::string& where,
                                        const char* key, size_t max_bytes) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return Text(*it, where + "." + key, max_bytes);
}

// Missing and null give no time, but a text that is not a valid time fails, so a typing error
// cannot pass for "unknown".
std::optional<int64_t> OptionalTime(const json& object, const std::string& where, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) Fail(where + "." + key, "must be a UTC time text or null");
  const auto ms = ParseUtcMillisText(it->get<std::string>());
  if (!ms) {
    Fail(where + "." + key,
         Quoted(it->get<std::string>()) + " is no UTC time (2027-01-02T13:00:00.000Z)");
  }
  return ms;
}

int64_t RequiredTime(const json& object, const std::string& where, const char* key) {
  // Called only for its check: a missing key is reported as missing, while a null gets the message
  // below.
  Member(object, where, key);
  const auto ms = OptionalTime(object, where, key);
  if (!ms) Fail(where + "." + key, "must be a UTC time text");
  return *ms;
}

// A missing flag is false. Null is not taken for false here: it fails like any other value that is
// not a boolean.
bool Flag(const json& object, const std::string& where, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) Fail(where + "." + key, "must be true or false");
  return it->get<bool>();
}

// A word of lower-case letters, digits, spaces and dashes: a job's kind or state, an event's kind.
std::string Word(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where, "must be a text");
  const std::string text = v.get<std::string>();
  // Checks only the form, not a list of known words, so a document with a kind or state this
  // program has never met still comes in.
  if (text.empty() || text.size() > 32 ||
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 -") != std::string::npos) {
    Fail(where, Quoted(text) + " is not a kind this store knows the form of");
  }
  return text;
}

std::string CanonicalMac(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where, "must be a MAC address text");
  const std::string text = v.get<std::string>();
  // Seventeen characters are six pairs of digits with five separators; the length test leaves out
  // any other notation ParseMacText might take.
  const auto mac = text.size() == 17 ? ParseMacText(text) : std::nullopt;
  if (!mac) Fail(where, Quoted(text) + " is no MAC address (02:5E:91:C3:60:01)");
  // Written again in the one form MacText gives. The check for duplicates, the sorting and the
  // lookups in the store all compare MACs as plain texts, so two spellings of one MAC must become
  // equal here.
  return MacText(*mac);
}

std::string Address(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where, "must be an IPv4 address text");
  const std::string text = v.get<std::string>();
  const auto address = ParseIpv4(text);
  if (!address) Fail(where, Quoted(text) + " is no IPv4 address");
  // The parsed address is written back as text, so what is kept has Ipv4Text's form and not the
  // document's own spelling.
  return Ipv4Text(*address);
}

// Free JSON kept as it came (a job's targets and options, a result): only its depth and texts
// are checked, so that nothing deeper than a record of ours gets in.
void CheckFreeJson(const json& v, const std::string& where, int depth = 0) {
  // The outermost value has depth 0, so eight levels may lie beneath it. The limit also bounds
  // this function's own recursion.
  if (depth > 8) Fail(where, "is nested too deeply");
  if (v.is_string()) {
    // Only the length counts here, in bytes. LabelProblem is not applied, so control characters
    // such as line breaks may stand in these texts.
    if (v.get_ref<const std::string&>().size() > 4096) Fail(where, "holds a text too long");
  } else if (v.is_object()) {
    if (v.size() > 256) Fail(where, "holds too many keys");
    for (const auto& item : v.items()) {
      if (item.key().size() > 64) Fail(where, "holds a key too long");
      CheckFreeJson(item.value(), where, depth + 1);
    }
  } else if (v.is_array()) {
    if (v.size() > 65536) Fail(where, "holds too many values");
    for (const auto& item : v) CheckFreeJson(item, where, depth + 1);
  } else if (v.is_binary()) {
    // JSON text has no binary values, but ParseSiteDocument also takes a ready json value, and
    // that can hold one.
    Fail(where, "holds binary data");
  }
}

// Builds the place named in messages; the index counts from 0, so the third device is
// "devices[2]".
std::string At(const std::string& where, size_t index) {
  return where + "[" + std::to_string(index) + "]";
}

Site ParseSite(const json& j) {
  const std::string where = "site";
  OnlyKeys(j, where, {"name", "ranges", "adapter", "notes"});
  Site site;
  site.name = Text(Member(j, where, "name"), where + ".name", kMaxSiteNameBytes);
  if (site.name.empty()) Fail(where + ".name", "a site needs a name");
  const json& ranges = Member(j, where, "ranges");
  if (!ranges.is_array() || ranges.empty()) {
    Fail(where + ".ranges", "must be a non-empty array of ranges");
  }
  if (ranges.size() > kMaxSiteRanges) {
    Fail(where + ".ranges", "at most " + std::to_string(kMaxSiteRanges) + " ranges");
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The text itself is kept, not the parsed range. Parsing serves only as a check, and its error
    // goes into the message.
    const std::string text = Text(ranges[i], At(where + ".ranges", i), 64);
    // As kvrctl site add takes them, so that a site never holds a range no scan accepts.
    const fleet::RangeParse parsed = fleet::ParseRange(text);
    if (!parsed.range) Fail(At(where + ".ranges", i), parsed.error);
    site.ranges.push_back(text);
  }
  site.adapter = OptionalText(j, where, "adapter", 256);
  // An empty adapter means the same as none, and is stored as none.
  if (site.adapter && site.adapter->empty()) site.adapter.reset();
  // Notes may be left out but not null, as Text takes only texts. They are the one text read here
  // that may have line breaks and tabs.
  if (j.contains("notes")) {
    site.notes = Text(j["notes"], where + ".notes", kMaxNotesBytes, true);
  }
  return site;
}

// The set of job numbers must be complete before the first device is read, since replaced_job is
// checked against it. "events" is only let through as a key here; ParseSnapshot reads its content.
TransferDevice ParseDevice(const json& j, const std::string& where, bool history,
                           const std::set<std::string>& settings_known,
                           const std::set<int64_t>& jobs) {
  // Without jobs in the document, a job number or a line of history would have nothing to refer
  // to, so those keys are then refused as unknown.
  if (history) {
    OnlyKeys(j, where,
             {"mac", "name", "tags", "expected", "first_seen", "last_seen", "address", "model_code",
              "firmware", "settings", "replaced_by", "replaced", "replaced_job", "events"});
  } else {
    OnlyKeys(j, where,
             {"mac", "name", "tags", "expected", "first_seen", "last_seen", "address", "model_code",
              "firmware", "settings", "replaced_by", "replaced"});
  }
  TransferDevice out;
  SiteDevice& d = out.device;
  d.mac = CanonicalMac(Member(j, where, "mac"), where + ".mac");
  if (j.contains("name")) d.name = Text(j["name"], where + ".name", kMaxDeviceNameBytes);
  if (j.contains("tags")) {
    const json& tags = j["tags"];
    if (!tags.is_array()) Fail(where + ".tags", "must be an array of texts");
    // Counts the tags as given, before duplicates are dropped.
    if (tags.size() > kMaxTags) Fail(where + ".tags", "at most " + std::to_string(kMaxTags));
    for (size_t i = 0; i < tags.size(); ++i) {
      std::string tag = Text(tags[i], At(where + ".tags", i), kMaxTagBytes);
      if (tag.empty()) Fail(At(where + ".tags", i), "a tag is not empty");
      // A tag given twice is one tag.
      if (std::find(d.tags.begin(), d.tags.end(), tag) == d.tags.end()) {
        d.tags.push_back(std::move(tag));
      }
    }
  }
  d.expected = Flag(j, where, "expected");
  d.first_seen_ms = OptionalTime(j, where, "first_seen");
  d.last_seen_ms = OptionalTime(j, where, "last_seen");
  if (j.contains("address") && !j["address"].is_null()) {
    d.address = Address(j["address"], where + ".address");
  }
  if (j.contains("model_code") && !j["model_code"].is_null()) {
    const json& code = j["model_code"];
    // The type is tested first, so get is not called on a text. 5.0 is refused as it is no integer
    // in JSON's reading. A number too large for int64_t, such as 18446744073709551615, turns
    // negative in the conversion and is refused too.
    if (!code.is_number_integer() || code.get<int64_t>() < 0 || code.get<int64_t>() > 255) {
      Fail(where + ".model_code", "must be a number of 0 to 255, or null");
    }
    d.model_code = code.get<int>();
  }
  d.firmware = OptionalText(j, where, "firmware", 32).value_or("");
  // The MAC may be one the document does not list; ImportSite looks it up among the site's devices
  // and copes when it is not there.
  if (j.contains("replaced_by") && !j["replaced_by"].is_null()) {
    d.replaced_by = CanonicalMac(j["replaced_by"], where + ".replaced_by");
  }
  d.replaced_ms = OptionalTime(j, where, "replaced");
  if (j.contains("settings")) {
    const json& settings = j["settings"];
    if (!settings.is_object()) Fail(where + ".settings", "must be an object");
    // The json type keeps its keys sorted, so the settings come out in order of field, as
    // SiteStore::Snapshot reads them too.
    for (const auto& item : settings.items()) {
      // Only what the store keeps, which is no secret: a key never comes in this way.
      if (!settings_known.count(item.key())) {
        Fail(where + ".settings", Quoted(item.key()) + " is no setting the site store keeps");
      }
      out.settings.emplace_back(item.key(),
                                Text(item.value(), where + ".settings." + item.key(), 256));
      // The location is held twice, as a setting and as the device's own member; Snapshot fills
      // both in the same way.
      if (item.key() == "location") d.location = out.settings.back().second;
    }
  }
  if (j.contains("replaced_job") && !j["replaced_job"].is_null()) {
    const json& job = j["replaced_job"];
    // ImportSite looks this number up with at(), which throws on an unknown one, so a dangling
    // reference has to be stopped here.
    if (!job.is_number_integer() || !jobs.count(job.get<int64_t>())) {
      Fail(where + ".replaced_job", "names no job of the document");
    }
    out.replaced_job = job.get<int64_t>();
  }
  return out;
}

TransferJob ParseJob(const json& j, const std::string& where) {
  OnlyKeys(j, where,
           {"number", "kind", "targets", "options", "started", "ended", "state", "results"});
  TransferJob job;
  // The number is only the document's own name for the job, used by replaced_job, job and seen_by.
  // It is not an id of any database, and ImportSite maps it to a new one.
  const json& number = Member(j, where, "number");
  if (!number.is_number_integer() || number.get<int64_t>() < 1) {
    Fail(where + ".number", "must be a whole number from 1");
  }
  job.number = number.get<int64_t>();
  job.kind = Word(Member(j, where, "kind"), where + ".kind");
  // A missing key becomes an empty array. A null is returned as null and then fails the check
  // below.
  job.targets = j.value("targets", json::array());
  if (!job.targets.is_array()) Fail(where + ".targets", "must be an array");
  CheckFreeJson(job.targets, where + ".targets");
  job.options = j.value("options", json::object());
  if (!job.options.is_object()) Fail(where + ".options", "must be an object");
  CheckFreeJson(job.options, where + ".options");
  // The start is required because ImportSite uses it, with kind, targets and options, to recognise
  // a job the store already has.
  job.started_ms = RequiredTime(j, where, "started");
  job.ended_ms = OptionalTime(j, where, "ended");
  job.state = Word(Member(j, where, "state"), where + ".state");
  if (j.contains("results")) {
    const json& results = j["results"];
    if (!results.is_array()) Fail(where + ".results", "must be an array");
    // The results keep the order of the document, and ImportSite inserts them in that order.
    for (size_t i = 0; i < results.size(); ++i) {
      const std::string at = At(where + ".results", i);
      const json& r = results[i];
      OnlyKeys(r, at, {"address", "mac", "ok", "at", "result"});
      TransferResult out;
      out.address = Address(Member(r, at, "address"), at + ".address");
      if (r.contains("mac") && !r["mac"].is_null()) out.mac = CanonicalMac(r["mac"], at + ".mac");
      out.ok = Flag(r, at, "ok");
      out.at_ms = RequiredTime(r, at, "at");
      out.result = r.value("result", json::object());
      if (!out.result.is_object()) Fail(at + ".result", "must be an object");
      CheckFreeJson(out.result, at + ".result");
      job.results.push_back(std::move(out));
    }
  }
  return job;
}

// In the document events lie under their device, but in the snapshot they form one list, so each
// one carries its device's MAC.
TransferEvent ParseEvent(const json& j, const std::string& where, const std::string& mac,
                         const std::set<int64_t>& jobs, const std::set<std::string>& settings) {
  OnlyKeys(j, where, {"at", "kind", "field", "from", "to", "job", "seen_by"});
  TransferEvent e;
  e.mac = mac;
  e.at_ms = RequiredTime(j, where, "at");
  e.kind = Word(Member(j, where, "kind"), where + ".kind");
  if (j.contains("field")) e.field = Text(j["field"], where + ".field", 64);
  // A setting's history names one of the settings kept; no other line names a field.
  if (e.kind == "setting" ? !settings.count(e.field) : !e.field.empty()) {
    Fail(where + ".field", Quoted(e.field) + " is no setting the site store keeps");
  }
  // No value on one side is meaningful, and differs from an empty text: when merging, the two are
  // compared as different.
  e.before = OptionalText(j, where, "from", 256);
  e.after = OptionalText(j, where, "to", 256);
  // Turns a missing key or null into no job, and lets a number through only if the document has
  // that job, as ImportSite depends on it.
  auto job_ref = [&](const char* key) -> std::optional<int64_t> {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer() || !jobs.count(it->get<int64_t>())) {
      Fail(where + "." + key, "names no job of the document");
    }
    return it->get<int64_t>();
  };
  e.job = job_ref("job");
  e.seen_by = job_ref("seen_by");
  return e;
}

// Works from the outside in: format and version, then the allowed keys, the site, the jobs and
// last the devices with their events, which refer to the jobs.
SiteSnapshot ParseSnapshot(const json& doc) {
  if (!doc.is_object()) Fail("the document", "must be a JSON object");
  const auto format = doc.find("format");
  if (format == doc.end() || *format != kSiteDocumentFormat) {
    Fail("the document",
         std::string("is no site export (its \"format\" is not \"") + kSiteDocumentFormat + "\")");
  }
  // The version is judged before the keys. A document of a newer version with keys unknown here is
  // thus reported as newer, not as having an unknown key.
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer()) {
    Fail("the document", "has no \"version\"");
  }
  if (*version != kSiteDocumentVersion) {
    Fail("the document", "is of version " + version->dump() + "; this program reads version " +
                             std::to_string(kSiteDocumentVersion) + " (a newer kvrctl wrote it?)");
  }
  SiteSnapshot snapshot;
  // The presence of the key alone decides, so an empty "jobs" array still makes a document with
  // history and allows events.
  snapshot.history = doc.contains("jobs");
  if (snapshot.history) {
    OnlyKeys(doc, "the document", {"format", "version", "site", "devices", "jobs"});
  } else {
    OnlyKeys(doc, "the document", {"format", "version", "site", "devices"});
  }
  snapshot.site = ParseSite(Member(doc, "the document", "site"));

  std::set<int64_t> numbers;
  if (snapshot.history) {
    const json& jobs = doc["jobs"];
    if (!jobs.is_array()) Fail("jobs", "must be an array");
    if (jobs.size() > kMaxDocumentJobs) {
      Fail("jobs", "at most " + std::to_string(kMaxDocumentJobs) + " jobs");
    }
    size_t results = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
      TransferJob job = ParseJob(jobs[i], At("jobs", i));
      if (!numbers.insert(job.number).second) {
        Fail(At("jobs", i) + ".number", std::to_string(job.number) + " is given twice");
      }
      results += job.results.size();
      // The limit holds for all jobs together: with 3 results in the first and 4 in the second,
      // the count stands at 7. It is checked after each job, so reading stops soon after the limit
      // is passed.
      if (results > kMaxDocumentResults) {
        Fail("jobs", "at most " + std::to_string(kMaxDocumentResults) + " results in all");
      }
      snapshot.jobs.push_back(std::move(job));
    }
    // Numbers are unique by now, so the order is fully determined. ImportSite adds the jobs in
    // this order whatever order the document had.
    std::sort(snapshot.jobs.begin(), snapshot.jobs.end(),
              [](const TransferJob& a, const TransferJob& b) { return a.number < b.number; });
  }

  const auto& recorded = RecordedSettings();
  const std::set<std::string> settings(recorded.begin(), recorded.end());
  const json& devices = Member(doc, "the document", "devices");
  if (!devices.is_array()) Fail("devices", "must be an array");
  if (devices.size() > kMaxSiteDevices) {
    Fail("devices", "at most " + std::to_string(kMaxSiteDevices) + " devices");
  }
  std::set<std::string> macs;
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string where = At("devices", i);
    TransferDevice device = ParseDevice(devices[i], where, snapshot.history, settings, numbers);
    // Compares the canonical form, so one MAC written in upper and in lower case is found to be
    // given twice.
    if (!macs.insert(device.device.mac).second) {
      Fail(where + ".mac", device.device.mac + " is given twice");
    }
    if (snapshot.history && devices[i].contains("events")) {
      const json& events = devices[i]["events"];
      if (!events.is_array()) Fail(where + ".events", "must be an array");
      for (size_t k = 0; k < events.size(); ++k) {
        // Counts the events of all devices so far and is checked before the next is parsed, so the
        // list never grows past the limit.
        if (snapshot.events.size() >= kMaxDocumentEvents) {
          Fail(where + ".events", "at most " + std::to_string(kMaxDocumentEvents) + " in all");
        }
        snapshot.events.push_back(
            ParseEvent(events[k], At(where + ".events", k), device.device.mac, numbers, settings));
      }
    }
    snapshot.devices.push_back(std::move(device));
  }
  // The same order that Snapshot's query asks for, so a document edited by hand and one from the
  // store give lists arranged alike.
  std::stable_sort(
      snapshot.devices.begin(), snapshot.devices.end(),
      [](const TransferDevice& a, const TransferDevice& b) { return a.device.mac < b.device.mac; });
  // The sort must be stable: it brings each device's events together by MAC but leaves them in the
  // order the document gave them.
  std::stable_sort(snapshot.events.begin(), snapshot.events.end(),
                   [](const TransferEvent& a, const TransferEvent& b) { return a.mac < b.mac; });
  return snapshot;
}

// An absent value is written as null and its key is kept, so a reader of the document sees which
// fields exist. The parsers take such a null as no value.
ordered_json OptionalJson(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}
ordered_json OptionalTimeJson(const std::optional<int64_t>& ms) {
  return ms ? ordered_json(UtcMillisText(*ms)) : ordered_json(nullptr);
}
ordered_json OptionalNumber(const std::optional<int64_t>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}
// In the structs an empty text stands for "not known"; the document has null and the database NULL
// for it. Reading goes the other way with value_or("").
std::optional<std::string> NonEmpty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

// --- texts -------------------------------------------------------------------------------------

std::optional<std::string> LabelProblem(std::string_view text, size_t max_bytes, bool multiline) {
  // Gives nothing for a good text, otherwise a phrase that continues a sentence: Fail puts the
  // place before it, ImportSite "the site's name".
  if (text.size() > max_bytes) return "longer than " + std::to_string(max_bytes) + " bytes";
  for (size_t i = 0; i < text.size();) {
    // The first byte gives the sequence's length. 0x80 to 0xBF can only continue one, 0xC0 and
    // 0xC1 could only start an overlong form, and 0xF5 and up would lie beyond U+10FFFF, so all of
    // these end in the last branch.
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t code = 0;
    size_t length = 0;
    if (b < 0x80) {
      code = b;
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      code = b & 0x1Fu;
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      code = b & 0x0Fu;
      length = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      code = b & 0x07u;
      length = 4;
    } else {
      return std::string("is not UTF-8 text");
    }
    // Must come before the loop, which would otherwise read past the end when the text stops in
    // the middle of a character.
    if (i + length > text.size()) return std::string("is not UTF-8 text");
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::string("is not UTF-8 text");
      // Each further byte adds six bits. C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
      code = (code << 6) | (c & 0x3Fu);
    }
    // Overlong forms, surrogates and code points beyond Unicode.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      // E0 80 AF, for example, decodes to U+002F, which needs one byte and not three, and ED A0 80
      // to the surrogate U+D800.
      return std::string("is not UTF-8 text");
    }
    const bool allowed_break = multiline && (code == '\n' || code == '\t' || code == '\r');
    // Tests the decoded code point, not the bytes: U+0080 to U+009F are control characters too and
    // arrive as two bytes, while the same byte values are normal inside other characters.
    if ((code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) && !allowed_break) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code));
      return std::string("holds a control character (") + hex + ")";
    }
    i += length;
  }
  return std::nullopt;
}

std::string UtcMillisText(int64_t ms) {
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  // C++ division truncates toward zero, so times before 1970 need the remainder made positive. -1
  // ms gives day 0 and rest -1, corrected to day -1 and rest 86399999, which is
  // 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  char text[40];
  // Milliseconds are written even when they are zero, so for the years 1 to 9999 the text has 24
  // characters and ParseUtcMillisText reads back the same value.
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(y), m, d, static_cast<int>(rest / 3600000),
                static_cast<int>(rest / 60000 % 60), static_cast<int>(rest / 1000 % 60),
                static_cast<int>(rest % 1000));
  return text;
}

std::optional<int64_t> ParseUtcMillisText(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.mmm]Z
  if (t.size() != 20 && t.size() != 24) return std::nullopt;
  // Reads a field of fixed width and takes digits only, so signs and spaces fail. The length check
  // above guarantees that the positions used exist.
  auto digits = [&](size_t at, size_t n, int64_t* out) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
  };
  int64_t y, mo, d, h, mi, s, ms = 0;
  if (!digits(0, 4, &y) || t[4] != '-' || !digits(5, 2, &mo) || t[7] != '-' || !digits(8, 2, &d) ||
      t[10] != 'T' || !digits(11, 2, &h) || t[13] != ':' || !digits(14, 2, &mi) || t[16] != ':' ||
      !digits(17, 2, &s)) {
    return std::nullopt;
  }
  // The longer form has its point at 19 and the milliseconds at 20 to 22. In the shorter one ms
  // stays 0 and the Z stands at 19, which the next check covers through back().
  if (t.size() == 24 && (t[19] != '.' || !digits(20, 3, &ms))) return std::nullopt;
  if (t.back() != 'Z') return std::nullopt;
  // The day has no upper bound here, as that depends on month and year and is settled below. Hour
  // 24 and second 60 are refused, so a leap second is no valid time.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // A day past the month's end runs on into the next: 2027-02-30 comes back as 2027-03-02 and is
  // refused by the comparison below.
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The day exists in that month when it comes back as the same date.
  int64_t cy = 0;
  unsigned cm = 0, cd = 0;
  CivilFromDays(days, &cy, &cm, &cd);
  if (cy != y || cm != mo || cd != d) return std::nullopt;
  const int64_t out = days * kMsPerDay + h * 3600000 + mi * 60000 + s * 1000 + ms;
  if (out < kEarliestMs || out > kLatestMs) return std::nullopt;
  return out;
}

// --- the document ------------------------------------------------------------------------------

ordered_json SiteDocument(const SiteSnapshot& s) {
  // The ordered type writes keys in the order they are set here, so the document starts with its
  // format and version.
  ordered_json doc;
  doc["format"] = kSiteDocumentFormat;
  doc["version"] = kSiteDocumentVersion;
  doc["site"] = {{"name", s.site.name},
                 {"ranges", s.site.ranges},
                 {"adapter", OptionalJson(s.site.adapter)},
                 {"notes", s.site.notes}};
  // Groups the events by device in one pass, so that each device below finds its own without a
  // search through the whole list. Within a device their order stays as it was.
  std::map<std::string, ordered_json> events;
  for (const TransferEvent& e : s.events) {
    // A new entry in the map is null, and the first push_back turns it into an array.
    events[e.mac].push_back({{"at", UtcMillisText(e.at_ms)},
                             {"kind", e.kind},
                             {"field", e.field},
                             {"from", OptionalJson(e.before)},
                             {"to", OptionalJson(e.after)},
                             {"job", OptionalNumber(e.job)},
                             {"seen_by", OptionalNumber(e.seen_by)}});
  }
  ordered_json devices = ordered_json::array();
  for (const TransferDevice& t : s.devices) {
    const SiteDevice& d = t.device;
    // Starts as an object, so that a device without settings gets {} and not null, which
    // ParseDevice would refuse.
    ordered_json settings = ordered_json::object();
    for (const auto& [field, value] : t.settings) settings[field] = value;
    ordered_json device = {
        {"mac", d.mac},
        {"name", d.name},
        {"tags", d.tags},
        {"expected", d.expected},
        {"first_seen", OptionalTimeJson(d.first_seen_ms)},
        {"last_seen", OptionalTimeJson(d.last_seen_ms)},
        {"address", OptionalJson(NonEmpty(d.address))},
        {"model_code", d.model_code ? ordered_json(*d.model_code) : ordered_json(nullptr)},
        {"firmware", OptionalJson(NonEmpty(d.firmware))},
        {"settings", settings},
        {"replaced_by", OptionalJson(NonEmpty(d.replaced_by))},
        {"replaced", OptionalTimeJson(d.replaced_ms)}};
    // These keys go only with "jobs", as ParseDevice refuses them in a document without history. A
    // new key here needs adding to its lists of known keys too.
    if (s.history) {
      device["replaced_job"] = OptionalNumber(t.replaced_job);
      const auto it = events.find(d.mac);
      device["events"] = it == events.end() ? ordered_json::array() : it->second;
    }
    devices.push_back(std::move(device));
  }
  doc["devices"] = std::move(devices);
  if (s.history) {
    ordered_json jobs = ordered_json::array();
    for (const TransferJob& j : s.jobs) {
      ordered_json results = ordered_json::array();
      for (const TransferResult& r : j.results) {
        // The keys within a result come out sorted, because it is held as a plain json value,
        // which does not remember their first order.
        results.push_back({{"address", r.address},
                           {"mac", OptionalJson(r.mac)},
                           {"ok", r.ok},
                           {"at", UtcMillisText(r.at_ms)},
                           {"result", ordered_json(r.result)}});
      }
      jobs.push_back({{"number", j.number},
                      {"kind", j.kind},
                      {"targets", ordered_json(j.targets)},
                      {"options", ordered_json(j.options)},
                      {"started", UtcMillisText(j.started_ms)},
                      {"ended", OptionalTimeJson(j.ended_ms)},
                      {"state", j.state},
                      {"results", std::move(results)}});
    }
    // Set even when there are no jobs, since the reader tells by this key whether the document has
    // history.
    doc["jobs"] = std::move(jobs);
  }
  return doc;
}

std::string SiteDocumentText(const SiteSnapshot& snapshot) {
  // The indented dump makes the text readable. It throws json's own exception if some text is not
  // valid UTF-8.
  return SiteDocument(snapshot).dump(2) + "\n";
}

// The boundary for errors: what the parsers throw as Bad, or json throws itself, ends here as a
// message and an empty result. error may be null, and is left untouched on success.
std::optional<SiteSnapshot> ParseSiteDocument(const json& document, std::string* error) {
  try {
    return ParseSnapshot(document);
  } catch (const Bad& bad) {
    if (error) *error = bad.message;
  } catch (const json::exception& e) {
    // A value of an unexpected type that a check above let through.
    if (error) *error = std::string("the document cannot be read: ") + e.what();
  }
  return std::nullopt;
}

std::optional<SiteSnapshot> ParseSiteDocumentText(std::string_view text, std::string* error) {
  // Checked before parsing, so that an oversized text costs no time or memory for building its
  // values.
  if (text.size() > kMaxSiteDocumentBytes) {
    if (error) {
      *error = "the document has more than " + std::to_string(kMaxSiteDocumentBytes) + " bytes";
    }
    return std::nullopt;
  }
  // The last argument turns exceptions off; invalid JSON then gives a discarded value, which is
  // tested next.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    if (error) *error = "the document is not valid JSON";
    return std::nullopt;
  }
  return ParseSiteDocument(doc, error);
}

// --- the store's side --------------------------------------------------------------------------

std::optional<SiteSnapshot> SiteStore::Snapshot(const std::string& name, bool history) {
  // One transaction: the devices, jobs and events as one moment saw them.
  Transaction reading(*db_);
  const auto site = FindSite(name);
  if (!site) return std::nullopt;
  SiteSnapshot out;
  out.site = *site;
  out.history = history;
  {
    // The inner query turns the id of the replacing device into its MAC, as ids mean nothing
    // outside this database. The column numbers used below follow the order of this list, so
    // change both together.
    Statement s(*db_,
                "SELECT id, mac, name, tags, expected, first_seen_ms, last_seen_ms, address, "
                "model_code, firmware, (SELECT mac FROM devices AS r WHERE r.id = "
                "devices.replaced_by), replaced_ms, replaced_job_id FROM devices WHERE site_id = "
                "?1 ORDER BY mac");
    s.Bind(1, site->id);
    // Prepared once and run again for each device, with Reset and a new Bind, while the outer
    // query stays at its row.
    Statement settings(*db_,
                       "SELECT field, value FROM settings WHERE device_id = ?1 ORDER BY field");
    while (s.Step()) {
      TransferDevice t;
      SiteDevice& d = t.device;
      d.mac = s.Text(1);
      d.name = s.Text(2);
      // Tags are stored as a JSON text. If it cannot be read, the device is exported without tags
      // and the export goes on.
      const json tags = json::parse(s.Text(3), nullptr, false);
      if (tags.is_array()) {
        for (const auto& tag : tags) {
          if (tag.is_string()) d.tags.push_back(tag.get<std::string>());
        }
      }
      d.expected = s.Int(4) != 0;
      d.first_seen_ms = s.OptionalInt(5);
      d.last_seen_ms = s.OptionalInt(6);
      d.address = s.OptionalText(7).value_or("");
      if (const auto code = s.OptionalInt(8)) d.model_code = static_cast<int>(*code);
      d.firmware = s.OptionalText(9).value_or("");
      d.replaced_by = s.OptionalText(10).value_or("");
      d.replaced_ms = s.OptionalInt(11);
      t.replaced_job = s.OptionalInt(12);  // a job's id here, its number below
      settings.Reset();
      settings.Bind(1, s.Int(0));
      while (settings.Step()) {
        t.settings.emplace_back(settings.Text(0), settings.Text(1));
        if (t.settings.back().first == "location") d.location = t.settings.back().second;
      }
      out.devices.push_back(std::move(t));
    }
  }
  if (!history) {
    // Without jobs in the snapshot these would still be ids of this database, which no reader
    // could resolve.
    for (TransferDevice& t : out.devices) t.replaced_job.reset();
    return out;
  }

  // The site's jobs, and any other job its devices' history names; numbered in their order.
  std::map<int64_t, int64_t> number_of;
  {
    // Takes in jobs of other sites when an event or a replacement here names them; otherwise the
    // document would refer to jobs it does not hold. A job matched in several ways still comes
    // only once, and NULL job ids in the inner lists match nothing.
    Statement s(
        *db_,
        "SELECT id, kind, targets, options, started_ms, ended_ms, state FROM jobs WHERE "
        "site_id = ?1 OR id IN (SELECT events.job_id FROM events JOIN devices ON "
        "devices.id = events.device_id WHERE devices.site_id = ?1 UNION SELECT "
        "events.seen_job_id FROM events JOIN devices ON devices.id = events.device_id "
        "WHERE devices.site_id = ?1 UNION SELECT replaced_job_id FROM devices WHERE site_id = ?1) "
        "ORDER BY id");
    s.Bind(1, site->id);
    Statement results(*db_,
                      "SELECT address, mac, ok, result, at_ms FROM job_results WHERE job_id = ?1 "
                      "ORDER BY id");
    while (s.Step()) {
      TransferJob j;
      // Numbers run from 1 in order of id: jobs with the ids 12, 17 and 40 become 1, 2 and 3.
      // number_of keeps the way from id to number for the devices and events below.
      j.number = static_cast<int64_t>(out.jobs.size()) + 1;
      number_of[s.Int(0)] = j.number;
      j.kind = s.Text(1);
      j.targets = json::parse(s.Text(2), nullptr, false);
      // A stored text that is not the expected array or object is replaced by an empty one, so
      // that the document passes ParseJob's checks on import.
      if (!j.targets.is_array()) j.targets = json::array();
      j.options = json::parse(s.Text(3), nullptr, false);
      if (!j.options.is_object()) j.options = json::object();
      j.started_ms = s.Int(4);
      j.ended_ms = s.OptionalInt(5);
      j.state = s.Text(6);
      results.Reset();
      results.Bind(1, s.Int(0));
      while (results.Step()) {
        TransferResult r;
        r.address = results.Text(0);
        r.mac = results.OptionalText(1);
        r.ok = results.Int(2) != 0;
        r.result = json::parse(results.Text(3), nullptr, false);
        if (!r.result.is_object()) r.result = json::object();
        r.at_ms = results.Int(4);
        j.results.push_back(std::move(r));
      }
      out.jobs.push_back(std::move(j));
    }
  }
  // The devices were read before the jobs had numbers, so their ids are exchanged now. An id
  // without a job in the list becomes none.
  for (TransferDevice& t : out.devices) {
    if (!t.replaced_job) continue;
    const auto it = number_of.find(*t.replaced_job);
    t.replaced_job = it == number_of.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }
  // Sorted by device, then time; the id settles the order of events in the same millisecond.
  Statement s(*db_,
              "SELECT devices.mac, events.at_ms, events.job_id, events.seen_job_id, events.kind, "
              "events.field, events.old, events.new FROM events JOIN devices ON devices.id = "
              "events.device_id WHERE devices.site_id = ?1 ORDER BY devices.mac, events.at_ms, "
              "events.id");
  s.Bind(1, site->id);
  // The same exchange of id for number as for replaced_job, here for both jobs an event can name.
  auto number = [&](const std::optional<int64_t>& id) -> std::optional<int64_t> {
    if (!id) return std::nullopt;
    const auto it = number_of.find(*id);
    return it == number_of.end() ? std::nullopt : std::optional<int64_t>(it->second);
  };
  while (s.Step()) {
    TransferEvent e;
    e.mac = s.Text(0);
    e.at_ms = s.Int(1);
    e.job = number(s.OptionalInt(2));
    e.seen_by = number(s.OptionalInt(3));
    e.kind = s.Text(4);
    e.field = s.Text(5);
    e.before = s.OptionalText(6);
    e.after = s.OptionalText(7);
    out.events.push_back(std::move(e));
  }
  return out;
}

// The steps build on one another: the site's row gives the id for jobs and devices, the jobs' and
// devices' ids are needed by replacements and events. Commit comes last, so an exception on the
// way skips it.
ImportReport SiteStore::ImportSite(const SiteSnapshot& snapshot, const ImportRequest& request) {
  // A name given in the request did not pass ParseSite, so the name is checked again here,
  // whichever of the two it is.
  const std::string name = request.as.value_or(snapshot.site.name);
  if (const auto problem = LabelProblem(name, kMaxSiteNameBytes)) {
    throw StoreError("the site's name " + *problem);
  }
  if (name.empty()) throw StoreError("a site needs a name");
  ImportReport report;
  report.site = name;
  const int64_t now = clock_();
  Transaction writing(*db_);
  int64_t site_id = 0;
  if (const auto existing = FindSite(name)) {
    // Merging must be asked for. The site's own ranges, adapter and notes then stay as the store
    // has them; only jobs, devices and events are merged. Asked to merge into a site that does not
    // exist, the import creates it and merged stays false.
    if (!request.merge) {
      throw SiteExists("site \"" + name + "\" exists already");
    }
    site_id = existing->id;
    report.merged = true;
  } else {
    Statement s(*db_,
                "INSERT INTO sites (name, ranges, adapter, notes, created_ms) VALUES (?1, ?2, "
                "?3, ?4, ?5)");
    // The ranges go into one column as a JSON array text.
    s.Bind(1, name).Bind(2, json(snapshot.site.ranges).dump()).Bind(3, snapshot.site.adapter);
    s.Bind(4, snapshot.site.notes).Bind(5, now);
    s.Run();
    site_id = db_->LastInsertId();
  }

  // Jobs first: the events name them. Merging, a job the site holds already (same kind, start,
  // targets and options) is that job, and its results are not added twice.
  std::map<int64_t, int64_t> job_id;
  {
    // Compares targets and options as texts. That works because dump writes the keys of a json
    // object sorted, so the order of keys in the document makes no difference.
    Statement same(*db_,
                   "SELECT id FROM jobs WHERE site_id = ?1 AND kind = ?2 AND started_ms = ?3 AND "
                   "targets = ?4 AND options = ?5");
    Statement add(*db_,
                  "INSERT INTO jobs (site_id, kind, targets, options, started_ms, ended_ms, "
                  "state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Statement result(*db_,
                     "INSERT INTO job_results (job_id, address, mac, ok, result, at_ms) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6)");
    for (const TransferJob& j : snapshot.jobs) {
      const std::string targets = j.targets.dump();
      const std::string options = j.options.dump();
      if (report.merged) {
        same.Reset();
        same.Bind(1, site_id).Bind(2, j.kind).Bind(3, j.started_ms).Bind(4, targets);
        same.Bind(5, options);
        if (same.Step()) {
          // The number must be mapped for a known job too, so that events and replacements in the
          // document link to the row already there.
          job_id[j.number] = same.Int(0);
          continue;
        }
      }
      // A job that was running on the other PC runs on none here.
      const std::string state = j.state == "running" ? "interrupted" : j.state;
      add.Reset();
      add.Bind(1, site_id).Bind(2, j.kind).Bind(3, targets).Bind(4, options);
      add.Bind(5, j.started_ms).Bind(6, j.ended_ms).Bind(7, state);
      add.Run();
      // Read before the results are inserted, as they are inserts too and would change the last
      // id.
      const int64_t id = db_->LastInsertId();
      job_id[j.number] = id;
      ++report.jobs_added;
      for (const TransferResult& r : j.results) {
        result.Reset();
        result.Bind(1, id).Bind(2, r.address).Bind(3, r.mac).Bind(4, int64_t{r.ok ? 1 : 0});
        result.Bind(5, r.result.dump()).Bind(6, r.at_ms);
        result.Run();
      }
    }
  }

  // The database id of each device in the snapshot, known or new, by MAC. The replacements and
  // events below rely on every one being there.
  std::map<std::string, int64_t> device_id;
  {
    Statement find(*db_,
                   "SELECT id, name, tags, expected, first_seen_ms, last_seen_ms FROM devices "
                   "WHERE site_id = ?1 AND mac = ?2");
    Statement add(*db_,
                  "INSERT INTO devices (site_id, mac, name, tags, expected, first_seen_ms, "
                  "last_seen_ms, address, model_code, firmware) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                  "?7, ?8, ?9, ?10)");
    Statement label(*db_,
                    "UPDATE devices SET name = ?1, tags = ?2, expected = ?3, first_seen_ms = ?4 "
                    "WHERE id = ?5");
    Statement seen(*db_,
                   "UPDATE devices SET last_seen_ms = ?1, address = ?2, model_code = ?3, "
                   "firmware = ?4 WHERE id = ?5");
    // Overwrites the value if the device has that setting already. Settings the document does not
    // name are left alone.
    Statement setting(*db_,
                      "INSERT INTO settings (device_id, field, value) VALUES (?1, ?2, ?3) ON "
                      "CONFLICT (device_id, field) DO UPDATE SET value = excluded.value");
    auto put_settings = [&](int64_t id, const TransferDevice& t) {
      for (const auto& [field, value] : t.settings) {
        setting.Reset();
        setting.Bind(1, id).Bind(2, field).Bind(3, value);
        setting.Run();
      }
    };
    for (const TransferDevice& t : snapshot.devices) {
      const SiteDevice& d = t.device;
      const std::optional<int64_t> model =
          d.model_code ? std::optional<int64_t>(*d.model_code) : std::nullopt;
      find.Reset();
      find.Bind(1, site_id).Bind(2, d.mac);
      if (!find.Step()) {
        add.Reset();
        add.Bind(1, site_id).Bind(2, d.mac).Bind(3, d.name).Bind(4, json(d.tags).dump());
        add.Bind(5, int64_t{d.expected ? 1 : 0}).Bind(6, d.first_seen_ms).Bind(7, d.last_seen_ms);
        // An unknown address or firmware is stored as NULL, not as an empty text; Snapshot turns
        // it back.
        add.Bind(8, NonEmpty(d.address)).Bind(9, model).Bind(10, NonEmpty(d.firmware));
        add.Run();
        device_id[d.mac] = db_->LastInsertId();
        put_settings(device_id[d.mac], t);
        ++report.devices_added;
        continue;
      }
      // Merging into a device the site knows: nothing the store holds is lost. The file's name
      // wins when it gives one, its tags join the store's, either side's "expected" holds, and
      // what was seen of the device comes from whichever side saw it last.
      const int64_t id = find.Int(0);
      device_id[d.mac] = id;
      std::vector<std::string> tags;
      const json old_tags = json::parse(find.Text(2), nullptr, false);
      if (old_tags.is_array()) {
        for (const auto& tag : old_tags) {
          if (tag.is_string()) tags.push_back(tag.get<std::string>());
        }
      }
      // The store's tags keep their place and new ones follow: a and b in the store with b and c
      // in the file give a, b, c.
      for (const std::string& tag : d.tags) {
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
      }
      // What is needed from the row found is read before label.Run updates that same row.
      const std::optional<int64_t> old_first = find.OptionalInt(4);
      const std::optional<int64_t> old_last = find.OptionalInt(5);
      std::optional<int64_t> first = old_first;
      // The earlier time wins, and if only one side has a time, that one is taken.
      if (d.first_seen_ms && (!first || *d.first_seen_ms < *first)) first = d.first_seen_ms;
      label.Reset();
      label.Bind(1, d.name.empty() ? find.Text(1) : d.name).Bind(2, json(tags).dump());
      label.Bind(3, int64_t{d.expected || find.Int(3) != 0 ? 1 : 0}).Bind(4, first).Bind(5, id);
      label.Run();
      // Strictly later, so with equal times the store's values stay, as when the same file is
      // imported twice. Settings go with the sighting: those of an older one, or of a device
      // without a last_seen, are not taken over.
      if (d.last_seen_ms && (!old_last || *d.last_seen_ms > *old_last)) {
        seen.Reset();
        seen.Bind(1, d.last_seen_ms).Bind(2, NonEmpty(d.address)).Bind(3, model);
        seen.Bind(4, NonEmpty(d.firmware)).Bind(5, id);
        seen.Run();
        put_settings(id, t);
      }
      // Counts each device the site already had, even if its values end up the same as before.
      ++report.devices_updated;
    }
  }

  // Which board took a device's place, once every device is in: by its MAC among the site's
  // devices (a replacement the site does not hold leaves only the time). Merging, a replacement
  // the store knows already is kept.
  {
    // Needs a pass of its own, since the replacing device may come later in the list than the one
    // it replaced. The inner query gives NULL if the site has no such MAC, and the two conditions
    // at the end protect a replacement already recorded.
    Statement replaced(*db_,
                       "UPDATE devices SET replaced_by = (SELECT id FROM devices AS r WHERE "
                       "r.site_id = ?1 AND r.mac = ?2), replaced_ms = ?3, replaced_job_id = ?4 "
                       "WHERE id = ?5 AND replaced_by IS NULL AND replaced_ms IS NULL");
    for (const TransferDevice& t : snapshot.devices) {
      if (t.device.replaced_by.empty() && !t.device.replaced_ms) continue;
      replaced.Reset();
      replaced.Bind(1, site_id).Bind(2, t.device.replaced_by).Bind(3, t.device.replaced_ms);
      // at() throws on a number that is not among the snapshot's jobs; ParseDevice and Snapshot
      // both see to it that a given number is there.
      replaced.Bind(
          4, t.replaced_job ? std::optional<int64_t>(job_id.at(*t.replaced_job)) : std::nullopt);
      replaced.Bind(5, device_id.at(t.device.mac));
      replaced.Run();
    }
  }

  {
    // IS and not = for the old and new values, because in SQL NULL = NULL is not true, and an
    // event without an old value would be added again at each merge. The jobs are not compared.
    Statement same(*db_,
                   "SELECT 1 FROM events WHERE device_id = ?1 AND at_ms = ?2 AND kind = ?3 AND "
                   "field = ?4 AND old IS ?5 AND new IS ?6");
    Statement add(*db_,
                  "INSERT INTO events (device_id, at_ms, job_id, seen_job_id, kind, field, old, "
                  "new) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto job = [&](const std::optional<int64_t>& number) -> std::optional<int64_t> {
      if (!number) return std::nullopt;
      return job_id.at(*number);
    };
    for (const TransferEvent& e : snapshot.events) {
      const int64_t device = device_id.at(e.mac);
      // A site just created has no events yet, so the search is needed only when merging.
      if (report.merged) {
        same.Reset();
        same.Bind(1, device).Bind(2, e.at_ms).Bind(3, e.kind).Bind(4, e.field);
        same.Bind(5, e.before).Bind(6, e.after);
        if (same.Step()) continue;
      }
      add.Reset();
      add.Bind(1, device).Bind(2, e.at_ms).Bind(3, job(e.job)).Bind(4, job(e.seen_by));
      add.Bind(5, e.kind).Bind(6, e.field).Bind(7, e.before).Bind(8, e.after);
      add.Run();
      ++report.events_added;
    }
  }
  // Until here nothing is final: the new site, its jobs, devices, replacements and events take
  // effect together.
  writing.Commit();
  return report;
}

}  // namespace kvr::inventory
