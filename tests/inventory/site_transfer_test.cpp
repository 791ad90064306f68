// A site moved between stores as a document: the round trip gives the same document, no key is
// ever in it, an untrusted document is checked whole and a refused one writes nothing, and what
// an import into an existing site (merge) keeps.

#include "inventory/site_transfer.h"

#include <gtest/gtest.h>

#include <functional>

#include "inventory/sqlite_db.h"
#include "inventory/store_file.h"
#include "protocol/text.h"
#include "tests/inventory/store_test_support.h"
#include "tests/kvrctl/link_reply_builder.h"

namespace kvr::inventory {
namespace {

using kvr::testing::LinkFields;
using kvr::testing::ScratchFolder;
using nlohmann::json;

// Drives a site from one SQLite-backed store to another and compares exported texts, so a field
// lost on either side shows as a difference. `Fill` builds the source site, `Export` takes a
// snapshot and turns it into text, and `Import` parses text back into a snapshot before a store
// takes it. The stores of a test share one clock that moves only when the code adds to it, which
// fixes every recorded time and which store saw a device last. Refusal tests edit a good document
// as JSON and match part of the error. These strings are the keys given to devices and later
// searched for.
const std::vector<std::string> kKeys = {"ApKey-Tq55m", "StaKey-Lp03k", "WebKey-Xx71d"};

// Builds the bytes of a reply and parses them, so the record, keys included, comes through
// `ParseLinkReply` and is not put together field by field.
DeviceInfo Record(const LinkFields& f) {
  return ParseLinkReply(testing::BuildLinkReply(f));
}

LinkFields Device(uint8_t last, const std::string& location) {
  LinkFields f;
  f.address = {127, 0, 6, last};
  f.mac = {0x02, 0x5E, 0x91, 0xC3, 0x60, last};
  f.location = location;
  f.ap_key_type = 2;
  f.ap_key = kKeys[0];
  f.sta_key = kKeys[1];
  return f;
}

// The first three octets are fixed to those `Device` sets and only the last is read from `f`: last
// octet 1 gives 0x7F000601, which is 127.0.6.1. A change to the network in `Device` has to be made
// here too.
uint32_t AddressOf(const LinkFields& f) {
  return (127u << 24) | (6u << 8) | f.address[3];
}

// GoogleTest makes a new fixture for each test, so every test starts with an empty folder and the
// clock at its initial value.
class SiteTransferTest : public ::testing::Test {
 protected:
  // The same name leads to the same file, and different names give separate stores. The clock
  // callback reads `now_` through `this`, so a store must not outlive the fixture; the tests keep
  // theirs as locals, which are gone before the fixture is.
  std::unique_ptr<SiteStore> Open(const std::string& name) {
    return std::make_unique<SiteStore>(folder_.path() / name / kStoreFileName,
                                       [this] { return now_; });
  }

  // A site of three devices, with names, tags, an expected set, and history made by scans and by
  // jobs that wrote keys (one read back after its reboot, one pending, a firmware update).
  void Fill(SiteStore& store) {
    const Site site =
        store.AddSite("Plant 4", {"127.0.6.0/24", "127.0.7.1-9"}, "eth1", "gate code: office\n");
    const int64_t scan = store.StartJob(site.id, "scan", {"127.0.6.0/24"}, {{"timeout_ms", 600}});
    // The clock moves before each record, so the three devices get distinct times: 12:00:00.130,
    // .137 and .144.
    for (uint8_t i = 1; i <= 3; ++i) {
      now_ += 7;
      const LinkFields f = Device(i, "Hall " + std::to_string(i));
      store.RecordFound(site.id, scan, AddressOf(f), Record(f));
    }
    store.FinishJob(scan, "done");
    store.NameDevice(site.id, "02:5E:91:C3:60:02", "Pump room", {"water", "north"});
    // The MAC ending in 09 was never scanned. Expecting it is what creates the fourth device, one
    // with no sighting, while 03 is seen but not expected.
    store.SetExpected(site.id, {"02:5E:91:C3:60:01", "02:5E:91:C3:60:02", "02:5E:91:C3:60:09"});

    // The pending change comes first and the read-back one second, so device 1 ends with the
    // location "Gate", which the merge test relies on.
    for (bool reboot : {false, true}) {
      now_ += 1001;
      const int64_t id =
          store.StartJob(site.id, "set", {"127.0.6.1"}, {{"changes", {"station: a new key"}}});
      const LinkFields f = Device(1, "Hall 1");
      fleet::Job set;
      set.address = AddressOf(f);
      set.link = Record(f);
      // The two key changes carry empty values and the flag set to true; only the location carries
      // its old and new text.
      set.diff = {{"sta_key", "", "", true},
                  {"web_key", "", "", true},
                  {"location", "Hall 1", "Gate", false}};
      LinkFields after = f;
      // This is where the third key enters a record. Without it, the search for that key in the
      // exported document would prove nothing, since no device would have reported it.
      after.sta_key = kKeys[2];
      after.location = "Gate";
      if (reboot) {
        // Only this round has a second reply, taken after the change, so it is the one that shows
        // the new location to the store.
        set.relink = Record(after);
        set.verified = true;
      } else {
        set.pending_reboot = true;
      }
      store.RecordResult(site.id, id, set, "set");
      store.FinishJob(id, "done");
    }
    now_ += 1003;
    const int64_t update = store.StartJob(site.id, "firmware", {"127.0.6.3"}, {{"version", "2.1"}});
    const LinkFields f = Device(3, "Hall 3");
    fleet::Job firmware;
    firmware.address = AddressOf(f);
    firmware.link = Record(f);
    LinkFields after = f;
    // The second reply differs from the first only in its firmware version, which gives device 3 a
    // firmware event from V01.07 to V02.01.
    after.fw_major = 2;
    after.fw_minor = 1;
    firmware.relink = Record(after);
    store.RecordResult(site.id, update, firmware, "firmware");
    store.FinishJob(update, "done");
  }

  std::string Export(SiteStore& store, const std::string& name, bool history) {
    const auto snapshot = store.Snapshot(name, history);
    // A fatal assertion cannot be used in a function that returns a value, so a missing snapshot
    // is recorded as a failure and an empty text is returned in place of dereferencing it.
    EXPECT_TRUE(snapshot);
    return snapshot ? SiteDocumentText(*snapshot) : std::string();
  }

  // The default request neither renames nor merges, so the site must be new to the store. An
  // exception from `ImportSite` passes through to the caller; tests that expect one call
  // `ImportSite` directly.
  ImportReport Import(SiteStore& store, const std::string& text, ImportRequest request = {}) {
    std::string error;
    const auto snapshot = ParseSiteDocumentText(text, &error);
    EXPECT_TRUE(snapshot) << error;
    return snapshot ? store.ImportSite(*snapshot, request) : ImportReport{};
  }

  ScratchFolder folder_;
  int64_t now_ = 1798804800123;  // 2027-01-01T12:00:00.123Z
};

TEST_F(SiteTransferTest, ExportImportExportGivesTheSameDocument) {
  auto from = Open("from");
  Fill(*from);
  for (bool history : {false, true}) {
    SCOPED_TRACE(history ? "with history" : "without history");
    const std::string text = Export(*from, "Plant 4", history);
    // Each round needs its own store, because the second import would otherwise meet the "Plant 4"
    // of the first and be refused.
    auto to = Open(history ? "to-history" : "to");
    now_ += 60000;  // the other PC imports later
    const ImportReport report = Import(*to, text);
    EXPECT_EQ(report.site, "Plant 4");
    EXPECT_FALSE(report.merged);
    // Three scanned devices plus the one known only from the expected set. The four jobs are one
    // scan, two settings jobs and one firmware update.
    EXPECT_EQ(report.devices_added, 4u);
    EXPECT_EQ(report.jobs_added, history ? 4u : 0u);
    // The clock moved on by a minute before the import, so equal texts also show that no time of
    // the import replaced a recorded one.
    EXPECT_EQ(Export(*to, "Plant 4", history), text);

    // What the other PC's commands read of it.
    const auto site = to->FindSite("Plant 4");
    ASSERT_TRUE(site);
    EXPECT_EQ(site->adapter, "eth1");
    EXPECT_EQ(site->notes, "gate code: office\n");
    const auto devices = to->Devices(site->id);
    ASSERT_EQ(devices.size(), 4u);
    // No MAC is passed as found, so all three expected devices count as missing.
    EXPECT_EQ(to->CheckExpected(site->id, {}).missing.size(), 3u);
    const auto pump = std::find_if(devices.begin(), devices.end(),
                                   [](const SiteDevice& d) { return d.name == "Pump room"; });
    ASSERT_NE(pump, devices.end());
    EXPECT_EQ(pump->tags, (std::vector<std::string>{"water", "north"}));
    EXPECT_EQ(pump->location, "Hall 2");
    EXPECT_EQ(to->History("02:5E:91:C3:60:01").size(),
              history ? from->History("02:5E:91:C3:60:01").size() : 0u);
  }

  // The document itself: its format, times to the millisecond, and the job an event names.
  const json doc = json::parse(Export(*from, "Plant 4", true));
  EXPECT_EQ(doc["format"], "kvr-site");
  EXPECT_EQ(doc["version"], 1);
  // The clock starts at .123 and moves 7 ms before the first device is recorded, hence .130.
  EXPECT_EQ(doc["devices"][0]["first_seen"], "2027-01-01T12:00:00.130Z");
  EXPECT_EQ(doc["devices"][3]["mac"], "02:5E:91:C3:60:09");
  EXPECT_EQ(doc["devices"][3]["first_seen"], nullptr);
  // The flag keeps the loop from passing when there is no firmware event to check.
  bool firmware_event = false;
  for (const json& e : doc["devices"][2]["events"]) {
    if (e["kind"] != "firmware") continue;
    firmware_event = true;
    EXPECT_EQ(e["from"], "V01.07");
    EXPECT_EQ(e["to"], "V02.01");
    // Job numbers in the document count from 1, while the JSON array counts from 0, hence the
    // subtraction.
    EXPECT_EQ(doc["jobs"][e["job"].get<size_t>() - 1]["kind"], "firmware");
  }
  EXPECT_TRUE(firmware_event);
}

// A board that took another's place: which one, when, and the job that restored the settings
// onto it travel with the site.
TEST_F(SiteTransferTest, AReplacementTravelsWithTheSite) {
  auto from = Open("from");
  Fill(*from);
  // A round time, later than everything `Fill` records (its last is 12:00:03.149), so the expected
  // text can be written out.
  now_ = 1798808400000;  // 2027-01-01T13:00:00Z
  // `Jobs(1)` gives the newest job, here the firmware update. Its kind makes the reference easy to
  // recognise once the store's id has become a number in the document.
  from->MarkReplaced(from->FindSite("Plant 4")->id, "02:5E:91:C3:60:01", "02:5E:91:C3:60:03",
                     from->Jobs(1)[0].id);
  const std::string text = Export(*from, "Plant 4", true);
  const json doc = json::parse(text);
  EXPECT_EQ(doc["devices"][0]["replaced_by"], "02:5E:91:C3:60:03");
  EXPECT_EQ(doc["devices"][0]["replaced"], "2027-01-01T13:00:00.000Z");
  EXPECT_EQ(doc["jobs"][doc["devices"][0]["replaced_job"].get<size_t>() - 1]["kind"], "firmware");
  EXPECT_EQ(doc["devices"][1]["replaced_by"], nullptr);
  const json plain = json::parse(Export(*from, "Plant 4", false));
  // A document without history has no job list for a number to point into, so that field is left
  // out while the replacement itself stays.
  EXPECT_FALSE(plain["devices"][0].contains("replaced_job"));
  EXPECT_EQ(plain["devices"][0]["replaced_by"], "02:5E:91:C3:60:03");

  auto to = Open("to");
  Import(*to, text);
  EXPECT_EQ(Export(*to, "Plant 4", true), text);
  const auto devices = to->Devices(to->FindSite("Plant 4")->id);
  EXPECT_EQ(devices[0].mac, "02:5E:91:C3:60:01");
  EXPECT_EQ(devices[0].replaced_by, "02:5E:91:C3:60:03");
  EXPECT_EQ(devices[0].replaced_ms, 1798808400000);

  json bad = doc;
  // The document has four jobs, so 77 points at none of them.
  bad["devices"][0]["replaced_job"] = 77;
  std::string error;
  EXPECT_FALSE(ParseSiteDocument(bad, &error));
  EXPECT_NE(error.find("devices[0].replaced_job: names no job"), std::string::npos) << error;
  bad = doc;
  bad["devices"][0]["replaced_by"] = "the new one";
  EXPECT_FALSE(ParseSiteDocument(bad, &error));
  EXPECT_NE(error.find("devices[0].replaced_by"), std::string::npos) << error;
}

// The store keeps no key; the document is checked anyway, with devices that reported keys and
// jobs that wrote them.
TEST_F(SiteTransferTest, NoKeyIsInTheDocument) {
  auto store = Open("from");
  Fill(*store);
  const std::string text = Export(*store, "Plant 4", true);
  EXPECT_NE(text.find("Gate"), std::string::npos);  // the search looks where the records are
  EXPECT_NE(text.find("\"sta_ssid\""), std::string::npos);
  for (const std::string& key : kKeys) EXPECT_EQ(text.find(key), std::string::npos) << key;
}

TEST_F(SiteTransferTest, ARefusedDocumentSaysWhyAndWritesNothing) {
  auto from = Open("from");
  Fill(*from);
  const json good = json::parse(Export(*from, "Plant 4", true));
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* message;
  };
  // Each case spoils one place in a fresh copy of the good document. The messages name that place
  // by its path with indexes from 0, and limits are passed by one: 129 bytes for a name of at most
  // 128, 33 tags for at most 32. The repeated MAC is in lower case, so it is caught only if both
  // spellings are brought to one form before they are compared.
  const std::vector<Case> cases = {
      {"a later version", [](json& d) { d["version"] = 2; },
       "is of version 2; this program reads version 1"},
      {"no version", [](json& d) { d.erase("version"); }, "has no \"version\""},
      {"another format", [](json& d) { d["format"] = "kvr-settings"; }, "is no site export"},
      {"not an object", [](json& d) { d = json::array(); }, "must be a JSON object"},
      {"an unknown key", [](json& d) { d["site"]["owner"] = "x"; }, "site: unknown key \"owner\""},
      {"a range no scan takes", [](json& d) { d["site"]["ranges"][1] = "10.0.0.9-3"; },
       "site.ranges[1]"},
      {"no ranges", [](json& d) { d["site"]["ranges"] = json::array(); },
       "site.ranges: must be a non-empty array"},
      {"a site name with a line break", [](json& d) { d["site"]["name"] = "Plant\n4"; },
       "site.name: holds a control character (U+000A)"},
      {"a device name with an escape", [](json& d) { d["devices"][1]["name"] = "Pump\x1b[2J"; },
       "devices[1].name: holds a control character (U+001B)"},
      {"a tag with a C1 control", [](json& d) { d["devices"][1]["tags"][0] = "wa\xc2\x9bter"; },
       "devices[1].tags[0]: holds a control character (U+009B)"},
      {"a tag of bytes", [](json& d) { d["devices"][1]["tags"][0] = "\xff"; },
       "devices[1].tags[0]: is not UTF-8 text"},
      {"an empty tag", [](json& d) { d["devices"][1]["tags"][1] = ""; }, "a tag is not empty"},
      {"a name too long", [](json& d) { d["devices"][0]["name"] = std::string(129, 'n'); },
       "devices[0].name: longer than 128 bytes"},
      {"too many tags",
       [](json& d) {
         d["devices"][0]["tags"] = json::array();
         for (int i = 0; i < 33; ++i) d["devices"][0]["tags"].push_back("t" + std::to_string(i));
       },
       "devices[0].tags: at most 32"},
      {"a bad MAC", [](json& d) { d["devices"][0]["mac"] = "02:5E:91:C3:60"; },
       "devices[0].mac: \"02:5E:91:C3:60\" is no MAC address"},
      {"a MAC twice", [](json& d) { d["devices"][1]["mac"] = "02:5e:91:c3:60:01"; },
       "devices[1].mac: 02:5E:91:C3:60:01 is given twice"},
      {"a key as a setting", [](json& d) { d["devices"][0]["settings"]["sta_key"] = "x"; },
       "\"sta_key\" is no setting the site store keeps"},
      {"a key in a setting's history",
       [](json& d) { d["devices"][0]["events"][1]["field"] = "ap_key"; },
       "\"ap_key\" is no setting the site store keeps"},
      {"a model code beyond a byte", [](json& d) { d["devices"][0]["model_code"] = 300; },
       "devices[0].model_code"},
      {"an address that is none", [](json& d) { d["devices"][0]["address"] = "127.0.6.256"; },
       "devices[0].address"},
      {"a time that is none",
       [](json& d) { d["devices"][0]["last_seen"] = "2027-02-30T00:00:00Z"; },
       "devices[0].last_seen"},
      {"expected as text", [](json& d) { d["devices"][0]["expected"] = "yes"; },
       "devices[0].expected: must be true or false"},
      {"an event of no job", [](json& d) { d["devices"][0]["events"][0]["seen_by"] = 99; },
       "names no job of the document"},
      {"a job number twice", [](json& d) { d["jobs"][1]["number"] = 1; }, "is given twice"},
      {"options nested deep",
       [](json& d) {
         json deep = json::array();
         // Each turn wraps the previous value in another array, giving 21 levels. `json::array` is
         // spelled out because braces around a single JSON value may copy it without adding a
         // level.
         for (int i = 0; i < 20; ++i) deep = json::array({deep});
         d["jobs"][0]["options"] = {{"x", deep}};
       },
       "jobs[0].options: is nested too deeply"},
      {"events without history", [](json& d) { d.erase("jobs"); }, "unknown key \"events\""},
  };
  auto to = Open("to");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json doc = good;
    c.change(doc);
    std::string error;
    EXPECT_FALSE(ParseSiteDocument(doc, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The message must stay on one line even when the refused value holds a line break, as the
    // site name in one case does.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  std::string error;
  json later = good;
  later["version"] = 2;
  EXPECT_FALSE(ParseSiteDocumentText(later.dump(), &error));
  EXPECT_NE(error.find("version 2"), std::string::npos) << error;
  EXPECT_FALSE(ParseSiteDocumentText("{\"format\": \"kvr-site\",", &error));
  EXPECT_EQ(error, "the document is not valid JSON");
  // One byte over the limit. Blanks alone are not valid JSON either, so the message shows that
  // size is what was reported.
  EXPECT_FALSE(ParseSiteDocumentText(std::string(kMaxSiteDocumentBytes + 1, ' '), &error));
  EXPECT_NE(error.find("more than"), std::string::npos);

  // Into a site the store has, without merge: refused, and the store is as it was.
  Import(*to, good.dump());
  const std::string before = Export(*to, "Plant 4", true);
  const auto snapshot = ParseSiteDocument(good, &error);
  ASSERT_TRUE(snapshot);
  EXPECT_THROW(to->ImportSite(*snapshot, {}), SiteExists);
  EXPECT_EQ(Export(*to, "Plant 4", true), before);
  EXPECT_EQ(to->Sites().size(), 1u);
  // A name that a file could not have given is refused under --as too.
  EXPECT_THROW(to->ImportSite(*snapshot, {.as = std::string("Plant\r5"), .merge = false}),
               StoreError);
  EXPECT_EQ(to->Sites().size(), 1u);
  // Under another name it is a site of its own.
  const ImportReport copy =
      to->ImportSite(*snapshot, {.as = std::string("Plant 5"), .merge = false});
  EXPECT_EQ(copy.site, "Plant 5");
  // The same four MACs are already in "Plant 4", yet all count as added: a device belongs to its
  // site and is not shared between sites.
  EXPECT_EQ(copy.devices_added, 4u);
  EXPECT_EQ(to->Sites().size(), 2u);
}

// A store that fails midway (here a trigger refuses the first history line, after the site, its
// jobs and devices went in): the import is one transaction, so nothing of it stays.
TEST_F(SiteTransferTest, AnImportThatFailsMidwayLeavesNothing) {
  auto from = Open("from");
  Fill(*from);
  const std::string text = Export(*from, "Plant 4", true);
  const auto path = folder_.path() / "to" / kStoreFileName;
  // The store must be opened first, since that creates the `events` table the trigger is attached
  // to.
  auto to = Open("to");
  {
    // A separate connection to the same file. The trigger is saved in the database itself, so it
    // also acts on the store's connection, and this one is closed before the import starts.
    SqliteDb db(StorePathText(path), false);
    db.Exec(
        "CREATE TRIGGER full BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk full'); "
        "END");
  }
  std::string error;
  const auto snapshot = ParseSiteDocumentText(text, &error);
  ASSERT_TRUE(snapshot) << error;
  EXPECT_THROW(to->ImportSite(*snapshot, {}), StoreError);
  EXPECT_TRUE(to->Sites().empty());
  EXPECT_TRUE(to->Jobs(10).empty());
  EXPECT_TRUE(to->History("02:5E:91:C3:60:01").empty());
  // Without the fault the same snapshot goes in whole.
  SqliteDb(StorePathText(path), false).Exec("DROP TRIGGER full");
  EXPECT_EQ(to->ImportSite(*snapshot, {}).devices_added, 4u);
  EXPECT_EQ(Export(*to, "Plant 4", true), text);
}

// Merging: devices by MAC; the file's name wins when it gives one, tags join, either side's
// "expected" holds, what was seen comes from whichever side saw the device last, and the history
// the site already has is not added twice.
TEST_F(SiteTransferTest, AMergeKeepsWhatTheStoreHasAndAddsWhatTheFileBrings) {
  auto to = Open("to");
  const Site site = to->AddSite("Plant 4", {"127.0.6.0/24"}, std::nullopt, "ours");
  to->NameDevice(site.id, "02:5E:91:C3:60:01", "Boiler", {"heat"});
  to->NameDevice(site.id, "02:5E:91:C3:60:02", "Old name", {"water", "mine"});
  to->SetExpected(site.id, {"02:5E:91:C3:60:0A"});
  const int64_t scan = to->StartJob(site.id, "scan", {"127.0.6.0/24"}, json::object());
  now_ += 5000000;  // this store saw device 3 long after the file's PC did
  const LinkFields seen_here = Device(3, "Seen here");
  to->RecordFound(site.id, scan, AddressOf(seen_here), Record(seen_here));
  // The clock goes back so that `Fill` records at its usual times. Otherwise the file would hold
  // the later sighting of device 3 and its values would win.
  now_ -= 5000000;

  auto from = Open("from");
  Fill(*from);
  json doc = json::parse(Export(*from, "Plant 4", true));
  doc["devices"][0]["name"] = "";  // device 1 has no name in the file
  const ImportReport report = Import(*to, doc.dump(), {.as = std::nullopt, .merge = true});
  EXPECT_TRUE(report.merged);
  EXPECT_EQ(report.devices_added, 1u);  // 02:5E:91:C3:60:09
  // Devices 01, 02 and 03 are on both sides. The one ending in 0A is only in this store, so the
  // import counts it in neither number.
  EXPECT_EQ(report.devices_updated, 3u);

  // Reads the store anew on each call and returns a copy. An unknown MAC is recorded as a failure
  // and gives an empty device, so the remaining checks still run.
  auto device = [&](const std::string& mac) {
    for (const SiteDevice& d : to->Devices(site.id)) {
      if (d.mac == mac) return d;
    }
    ADD_FAILURE() << mac;
    return SiteDevice{};
  };
  const auto site_now = to->FindSite("Plant 4");
  EXPECT_EQ(site_now->notes, "ours");  // the site's own record is kept
  EXPECT_EQ(site_now->ranges, (std::vector<std::string>{"127.0.6.0/24"}));
  EXPECT_EQ(device("02:5E:91:C3:60:01").name, "Boiler");
  EXPECT_EQ(device("02:5E:91:C3:60:01").location, "Gate");  // the file saw it last
  EXPECT_EQ(device("02:5E:91:C3:60:02").name, "Pump room");
  // The store's tags keep their order and only those it lacks are appended: "water" is on both
  // sides and stays single, "north" comes last.
  EXPECT_EQ(device("02:5E:91:C3:60:02").tags, (std::vector<std::string>{"water", "mine", "north"}));
  EXPECT_EQ(device("02:5E:91:C3:60:03").location, "Seen here");
  // The file says V02.01 after its update, but the later sighting here still reported V01.07, so
  // firmware follows the same rule as location.
  EXPECT_EQ(device("02:5E:91:C3:60:03").firmware, "V01.07");
  EXPECT_TRUE(device("02:5E:91:C3:60:0A").expected);
  EXPECT_TRUE(device("02:5E:91:C3:60:09").expected);
  // 0A from this store, and 01, 02 and 09 from the file.
  EXPECT_EQ(to->CheckExpected(site.id, {}).expected(), 4u);

  // The same file again changes nothing.
  const std::string after_first = Export(*to, "Plant 4", true);
  const ImportReport again = Import(*to, doc.dump(), {.as = std::nullopt, .merge = true});
  EXPECT_EQ(again.devices_added, 0u);
  EXPECT_EQ(again.jobs_added, 0u);
  EXPECT_EQ(again.events_added, 0u);
  EXPECT_EQ(Export(*to, "Plant 4", true), after_first);
}

TEST(SiteTransferTexts, LabelsAndTimes) {
  // `LabelProblem` gives a value when it objects, so false here means the label is accepted.
  EXPECT_FALSE(LabelProblem("Pump room 3 - Süd", 128));
  EXPECT_FALSE(LabelProblem("", 128));
  EXPECT_TRUE(LabelProblem("tab\there", 128));
  // The last argument allows line breaks, which are refused without it.
  EXPECT_FALSE(LabelProblem("line\nbreak", 128, true));
  // The length is given because a string built from the literal alone would end at the NUL and
  // leave the harmless "nul".
  EXPECT_TRUE(LabelProblem(std::string("nul\0x", 5), 128));
  EXPECT_TRUE(LabelProblem("\x7f", 128));
  EXPECT_TRUE(LabelProblem("\xc0\xaf", 128));      // overlong "/"
  EXPECT_TRUE(LabelProblem("\xed\xa0\x80", 128));  // a surrogate
  EXPECT_TRUE(LabelProblem("\xe2\x82", 128));      // cut short
  EXPECT_TRUE(LabelProblem("abcd", 3));

  // The values cover the epoch, a leap day in a century year (2000-02-29), a time before 1970 and
  // the last millisecond of year 9999. The negative one is 1969-12-30T23:59:59.999Z and needs
  // division that rounds down: rounding towards zero would give the wrong day and a negative
  // remainder.
  for (const int64_t ms : {int64_t{0}, int64_t{1798800000123}, int64_t{951782400000},
                           int64_t{-86400001}, int64_t{253402300799999}}) {
    EXPECT_EQ(ParseUtcMillisText(UtcMillisText(ms)), ms) << UtcMillisText(ms);
  }
  EXPECT_EQ(UtcMillisText(1798804800123), "2027-01-01T12:00:00.123Z");
  EXPECT_EQ(ParseUtcMillisText("2027-01-01T12:00:00Z"), 1798804800000);
  EXPECT_EQ(ParseUtcMillisText("2024-02-29T00:00:00.000Z"), 1709164800000);
  // Close misses, each wrong in one way: 29 February in a common year, a space for the "T", hour
  // 24, a two-digit fraction, an offset in place of "Z", no text, year 0 and month 13.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2027-01-01 12:00:00Z", "2027-01-01T24:00:00Z",
                          "2027-01-01T12:00:00.12Z", "2027-01-01T12:00:00+01:00", "",
                          "0000-01-01T00:00:00Z", "2027-13-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseUtcMillisText(bad)) << bad;
  }
}

}  // namespace
}  // namespace kvr::inventory
