// Restoring from the site store: a device's settings as they were at a point of its history, a
// board that takes a dead one's place, the times --from takes, and the desired state made of a
// point with the keys the user gives (never the store).

#include "inventory/restore.h"

#include <gtest/gtest.h>

#include "fleet/change_diff.h"
#include "inventory/site_store.h"
#include "inventory/store_file.h"
#include "tests/inventory/store_test_support.h"
#include "tests/kvrctl/link_reply_builder.h"

namespace kvr::inventory {
namespace {

using kvr::testing::LinkFields;
using kvr::testing::ScratchFolder;

LinkFields Board(uint8_t last, const std::string& location) {
  LinkFields f;
  f.address = {127, 0, 6, last};
  f.mac = {0x02, 0x5E, 0x91, 0xC3, 0x60, last};
  f.location = location;
  return f;
}

// Builds the job a command would hand over after a device answered, sending the fields through the
// real reply parser. The first three bytes of the address are fixed at 127.0.6, so with
// f.address[3] = 1 the result is 0x7F000601; a board on another subnet would get a job address
// that differs from its fields.
fleet::Job Seen(const LinkFields& f) {
  fleet::Job job;
  job.address = (127u << 24) | (6u << 8) | f.address[3];
  job.link = ParseLinkReply(testing::BuildLinkReply(f));
  return job;
}

// Returns the first match. An absent field gives "(none)" rather than an empty text, so a missing
// setting and a recorded empty one fail differently.
std::string ValueOf(const RestorePoint& p, const std::string& field) {
  for (const auto& [f, v] : p.settings) {
    if (f == field) return v;
  }
  return "(none)";
}

// Each test gets its own folder, store and clock. store_ is declared after folder_ so that it is
// destroyed first, which closes the database before the folder object goes.
class RestoreStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store's clock reads now_ through this, so a test moves time by adding to now_ between
    // calls; nothing here waits for real time.
    store_ = std::make_unique<SiteStore>(folder_.path() / kStoreFileName, [this] { return now_; });
    site_ = store_->AddSite("Plant", {"127.0.6.0/24"}, std::nullopt, "").id;
  }
  // Records one sighting as a complete job of its own. now_ stays put during the call, so
  // everything stamped in it carries the same time.
  void Record(const LinkFields& f) {
    const int64_t job = store_->StartJob(site_, "info", nlohmann::json::array(), {});
    store_->RecordResult(site_, job, Seen(f), "info");
    store_->FinishJob(job, "done");
  }
  ScratchFolder folder_;
  int64_t now_ = 1798800000000;  // 2027-01-01T10:40:00Z
  std::unique_ptr<SiteStore> store_;
  int64_t site_ = 0;
};

// The second record changes location and port, the third the location alone. A lookup between two
// records must therefore give the values in force then, whichever record wrote them.
TEST_F(RestoreStoreTest, APointInThePastGivesTheValuesOfThatTimeNotTheLatest) {
  LinkFields f = Board(1, "Hall A");
  Record(f);  // 10:40:00
  now_ += 3600000;
  f.location = "Dock 3";
  f.modbus_port = 1502;
  Record(f);  // 11:40:00
  now_ += 3600000;
  f.location = "Pump room";
  Record(f);  // 12:40:00

  const auto at = [&](const std::optional<int64_t>& ms) {
    return store_->SettingsAt("02:5E:91:C3:60:01", ms);
  };
  EXPECT_EQ(ValueOf(at(std::nullopt), "location"), "Pump room");
  // 999 ms past the record is what a typed "11:40:00" becomes, because ParseUtcTime gives the last
  // millisecond of the second. The lookups at -1 ms fall just before the same change and must
  // still give the older values.
  EXPECT_EQ(ValueOf(at(1798800000000 + 3600000 + 999), "location"), "Dock 3");
  EXPECT_EQ(ValueOf(at(1798800000000 + 3600000 + 999), "modbus_port"), "1502");
  EXPECT_EQ(ValueOf(at(1798800000000 + 3600000 - 1), "location"), "Hall A");
  EXPECT_EQ(ValueOf(at(1798800000000 + 3600000 - 1), "modbus_port"), "502");
  const RestorePoint old = at(1798800000000 + 100);
  // The point carries the time its values were recorded, not the time asked for: asking at +100 ms
  // still gives 10:40:00.000.
  EXPECT_EQ(old.changed_ms, 1798800000000);
  EXPECT_EQ(old.address, "127.0.6.1");
  EXPECT_EQ(old.site, "Plant");
  // Every recorded field, none of them a key.
  EXPECT_EQ(old.settings.size(), 8u);
  for (const auto& [field, value] : old.settings) {
    // A name with "_key" in it passes if it ends in "_key_type": ap_key_type is allowed, ap_key is
    // not. The values are compared as well, since a name check would miss a key kept under another
    // field.
    EXPECT_EQ(field.find("_key") == std::string::npos || field.ends_with("_key_type"), true)
        << field;
    EXPECT_NE(value, "stasecret9");
  }
  // Before the device was first seen there is nothing to restore.
  try {
    // One millisecond before the first record. The exception is caught by hand because its message
    // matters: it has to tell the user the earliest time that can be asked for.
    at(1798800000000 - 1);
    FAIL() << "a point before the first sighting was given";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("first seen 2027-01-01T10:40:00Z"), std::string::npos)
        << e.what();
  }
  // A well-formed MAC that was not recorded, then a text that is neither a MAC nor an address:
  // both are errors, not empty points.
  EXPECT_THROW(store_->SettingsAt("02:5E:91:C3:60:77", std::nullopt), StoreError);
  EXPECT_THROW(store_->SettingsAt("pump room", std::nullopt), StoreError);
}

TEST_F(RestoreStoreTest, AnAddressOfSeveralDevicesIsRefusedAndTheMacIsAskedFor) {
  Record(Board(1, "Hall A"));
  LinkFields other = Board(2, "Hall B");
  // Seen takes the job's address from this last byte too, while the MAC still ends in 02, so two
  // devices were last seen at 127.0.6.1.
  other.address = {127, 0, 6, 1};  // came up at the dead board's address
  now_ += 1000;
  Record(other);
  try {
    store_->SettingsAt("127.0.6.1", std::nullopt);
    FAIL() << "an address of two devices was taken";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("give the MAC"), std::string::npos) << e.what();
  }
  // The MAC settles which device is meant, and is accepted in lower case.
  EXPECT_EQ(ValueOf(store_->SettingsAt("02:5e:91:c3:60:02", std::nullopt), "location"), "Hall B");
}

TEST_F(RestoreStoreTest, TheReplacementTakesNameTagsAndExpectedAndBothHistoriesTellOfIt) {
  Record(Board(1, "Hall A"));
  Record(Board(9, "factory"));
  store_->NameDevice(site_, "02:5E:91:C3:60:01", "Pump", {"north", "water"});
  // The old board alone is expected, so the new board's expected flag further down can come from
  // nowhere but MarkReplaced.
  store_->SetExpected(site_, {"02:5E:91:C3:60:01"});
  // Moves the clock off the time of the recordings, so that replaced_ms equal to now_ proves it is
  // the time of the replacement.
  now_ += 5000;
  const int64_t job = store_->StartJob(site_, "restore", nlohmann::json::array(), {});
  // The new MAC is typed in lower case with dashes; the checks below want it stored in upper case
  // with colons.
  store_->MarkReplaced(site_, "02:5E:91:C3:60:01", "02-5e-91-c3-60-09", job);

  // Keyed by MAC so the checks do not depend on the order in which Devices lists the boards.
  std::map<std::string, SiteDevice> by_mac;
  for (const auto& d : store_->Devices(site_)) by_mac[d.mac] = d;
  const SiteDevice& old_board = by_mac.at("02:5E:91:C3:60:01");
  const SiteDevice& new_board = by_mac.at("02:5E:91:C3:60:09");
  EXPECT_EQ(old_board.replaced_by, "02:5E:91:C3:60:09");
  EXPECT_EQ(old_board.replaced_ms, now_);
  EXPECT_FALSE(old_board.expected);  // the site no longer misses it
  EXPECT_EQ(new_board.name, "Pump");
  EXPECT_EQ(new_board.tags, (std::vector<std::string>{"north", "water"}));
  EXPECT_TRUE(new_board.expected);
  EXPECT_EQ(new_board.replaced_by, "");

  const auto old_history = store_->History("02:5E:91:C3:60:01");
  // Has to stop the test here: back() on an empty history would be undefined behaviour.
  ASSERT_FALSE(old_history.empty());
  EXPECT_EQ(old_history.back().kind, "replaced");
  EXPECT_EQ(old_history.back().after, "02:5E:91:C3:60:09");
  EXPECT_EQ(old_history.back().job_id, job);
  EXPECT_EQ(old_history.back().job_kind, "restore");
  const auto new_history = store_->History("02:5E:91:C3:60:09");
  EXPECT_EQ(new_history.back().kind, "replaces");
  EXPECT_EQ(new_history.back().before, "02:5E:91:C3:60:01");
  // A replaced board can still be restored from, and its point names the board that took its
  // place.
  EXPECT_EQ(store_->SettingsAt("02:5E:91:C3:60:01", std::nullopt).replaced_by, "02:5E:91:C3:60:09");

  // The same device on both sides, differing in letter case, so the two have to be compared after
  // normalizing.
  EXPECT_THROW(store_->MarkReplaced(site_, "02:5E:91:C3:60:09", "02:5e:91:c3:60:09", job),
               StoreError);

  // An old device without a name or tags leaves the replacement's own.
  Record(Board(3, "Hall C"));
  Record(Board(4, "Hall D"));
  store_->NameDevice(site_, "02:5E:91:C3:60:04", "Spare", {"shelf"});
  // A replacement may be recorded without a job behind it.
  store_->MarkReplaced(site_, "02:5E:91:C3:60:03", "02:5E:91:C3:60:04", std::nullopt);
  for (const auto& d : store_->Devices(site_)) {
    if (d.mac != "02:5E:91:C3:60:04") continue;
    EXPECT_EQ(d.name, "Spare");
    EXPECT_EQ(d.tags, (std::vector<std::string>{"shelf"}));
  }
}

TEST(RestoreTime, TakesTheHistoryTablesTimesAndIsoUtc) {
  constexpr int64_t k = 1798895043000;  // 2027-01-02T13:04:03Z
  const struct {
    const char* text;
    // The last millisecond the text covers, or nullopt where it must be refused. A time without
    // seconds covers its whole minute: "13:04Z" starts at k - 3000 and ends 59999 ms later, at
    // 13:04:59.999, so changes within that minute count as included.
    std::optional<int64_t> last_ms;
  } cases[] = {
      {"2027-01-02T13:04:03Z", k + 999},       // as the history prints it: the whole second
      {"2027-01-02 13:04:03", k + 999},        //
      {"2027-01-02T13:04:03+00:00", k + 999},  //
      {"2027-01-02T13:04:03.250Z", k + 250},   //
      {"2027-01-02T13:04Z", k - 3000 + 59999},
      {"2027-01-02T13:04:03+02:00", std::nullopt},  // not UTC
      {"2027-01-02", std::nullopt},
      {"2027-02-30T13:04:03Z", std::nullopt},
      {"2027-01-02T24:00:00Z", std::nullopt},
      {"2027-01-02T13:04:03.Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUtcTime(c.text), c.last_ms) << c.text;

  const RestoreSource latest = ParseRestoreSource("02:5E:91:C3:60:01");
  EXPECT_EQ(latest.device, "02:5E:91:C3:60:01");
  // Without an "@" the whole text is the device and no time is set, which SettingsAt takes as the
  // latest values.
  EXPECT_FALSE(latest.at_ms);
  const RestoreSource at = ParseRestoreSource("10.0.0.5@2027-01-02T13:04:03Z");
  EXPECT_EQ(at.device, "10.0.0.5");
  EXPECT_EQ(at.at_ms, k + 999);
  // Both halves are required once there is an "@": an unreadable time is not taken as "latest",
  // and a time without a device is refused.
  EXPECT_THROW(ParseRestoreSource("10.0.0.5@noon"), RestoreInputError);
  EXPECT_THROW(ParseRestoreSource("@2027-01-02T13:04:03Z"), RestoreInputError);
}

// Fills in the MAC and the settings alone; time, site and address keep their defaults, so the
// tests below rest on the settings.
RestorePoint PointOf(std::vector<std::pair<std::string, std::string>> settings) {
  RestorePoint p;
  p.mac = "02:5E:91:C3:60:01";
  p.settings = std::move(settings);
  return p;
}

TEST(RestoreDesiredState, EveryRecordedSettingWithTheKeysGivenAndNoOther) {
  const RestorePoint point = PointOf({{"location", "Pump room"},
                                      {"ap_ssid", "kVR-AP"},
                                      {"ap_key_type", "wpa"},
                                      {"sta_ssid", "Plant"},
                                      {"sta_key_type", "wpa"},
                                      {"wifi_mode", "station"},
                                      {"modbus_port", "1502"},
                                      {"static", "10.0.0.5/255.255.255.0/10.0.0.1"}});
  // No keys: the keyed settings stay as the device has them, and the state says so.
  {
    // The last argument comes back as the state's reboot flag: false here, true in the next block.
    const RestoreState s = DesiredState(point, {}, false);
    ASSERT_TRUE(s.desired);
    EXPECT_EQ(s.desired->location, "Pump room");
    EXPECT_EQ(s.desired->modbus_port, 1502);
    EXPECT_EQ(s.desired->wifi_mode, 0);
    ASSERT_TRUE(s.desired->static_address);
    // The point does hold both key types as "wpa", but a type is withheld along with its missing
    // key, so the device's present pair stays together.
    EXPECT_FALSE(s.desired->ap_key || s.desired->ap_key_type || s.desired->sta_key ||
                 s.desired->sta_key_type || s.desired->web_key);
    ASSERT_EQ(s.left_alone.size(), 3u);
    EXPECT_EQ(s.left_alone[0],
              "ap_key: left as it is (no key given), and with it the access point's key type "
              "(wpa at that point)");
    // The point has no web_key entry at all, yet the user is still told that it was not restored.
    EXPECT_EQ(s.left_alone[2], "web_key: left as it is (no key given)");
    EXPECT_FALSE(s.desired->reboot);
  }
  // With keys: they are part of the state, and nothing is left alone.
  {
    // The order is access point, station, web key, as the checks below show. With its key given,
    // "wpa" becomes key type 2.
    RestoreKeys keys{"apsecret12", "stasecret9", "k123"};
    const RestoreState s = DesiredState(point, keys, true);
    ASSERT_TRUE(s.desired);
    EXPECT_EQ(s.desired->ap_key, "apsecret12");
    EXPECT_EQ(s.desired->ap_key_type, 2);
    EXPECT_EQ(s.desired->sta_key, "stasecret9");
    EXPECT_EQ(s.desired->sta_key_type, 2);
    EXPECT_EQ(s.desired->web_key, "k123");
    EXPECT_TRUE(s.desired->reboot);
    EXPECT_TRUE(s.left_alone.empty());
  }
  // A key that does not fit is refused without repeating it.
  try {
    DesiredState(point, {std::string("short"), std::nullopt, std::nullopt}, false);
    FAIL() << "a short key was taken";
  } catch (const RestoreInputError& e) {
    // The rejected key is itself the word "short", so this also fails if the message is reworded
    // to say "too short".
    EXPECT_EQ(std::string(e.what()).find("short"), std::string::npos) << e.what();
  }
}

TEST(RestoreDesiredState, OpenNetworksNeedNoKeyAndTakeNone) {
  const RestorePoint open = PointOf(
      {{"ap_key_type", "open"}, {"sta_key_type", "open"}, {"static", "off"}, {"location", ""}});
  const RestoreState s = DesiredState(open, {}, false);
  ASSERT_TRUE(s.desired);
  // An open network has no key to wait for, so its type goes into the state as 0 although no key
  // was given.
  EXPECT_EQ(s.desired->ap_key_type, 0);
  EXPECT_EQ(s.desired->sta_key_type, 0);
  EXPECT_TRUE(s.desired->delete_static);
  EXPECT_FALSE(s.desired->location);  // an empty location cannot be written: left, and said
  ASSERT_EQ(s.left_alone.size(), 2u);
  EXPECT_TRUE(s.left_alone[0].starts_with("location: left as it is")) << s.left_alone[0];
  // A key for an open network is an error, not silently dropped. Each call gives one key, so
  // access point and station are proved separately.
  EXPECT_THROW(DesiredState(open, {std::string("apsecret12"), std::nullopt, std::nullopt}, false),
               RestoreInputError);
  EXPECT_THROW(DesiredState(open, {std::nullopt, std::string("stasecret9"), std::nullopt}, false),
               RestoreInputError);
}

TEST(RestoreDesiredState, ThePointPlansOnlyWhatDiffersFromTheTarget) {
  // The replacement board: factory settings but for the location; the point is the dead board's.
  LinkFields live = Board(9, "factory");
  // Set to the point's own value so that the SSID cannot show up as a difference.
  live.ap_ssid = "kVR-AP";
  const DeviceInfo record = ParseLinkReply(testing::BuildLinkReply(live));
  const RestorePoint point = PointOf({{"location", "Pump room"},
                                      {"ap_ssid", "kVR-AP"},
                                      {"ap_key_type", "open"},
                                      {"sta_ssid", "VexaHUB"},
                                      {"sta_key_type", "wpa"},
                                      {"wifi_mode", "station"},
                                      {"modbus_port", "502"},
                                      {"static", "off"}});
  // No keys are given, so the point's station type "wpa" stays out of the state and cannot add a
  // change to the plan.
  const RestoreState s = DesiredState(point, {}, false);
  ASSERT_TRUE(s.desired);
  const fleet::DeviceDiff diff = fleet::DiffWithRecord(*s.desired, record);
  // The exact count is the point of the test: settings that already match, and those left alone,
  // must plan nothing.
  ASSERT_EQ(diff.fields.size(), 1u);
  EXPECT_EQ(fleet::DescribeFieldChange(diff.fields[0]), "location: \"factory\" -> \"Pump room\"");
}

}  // namespace
}  // namespace kvr::inventory
