// The fleet logic against messy tables and hostile devices: a device that copies another's MAC,
// a link reply that names another address, tables from spreadsheets and from `info --csv`, a cut
// upload, and a stop asked for in the middle of a job.

#include <gtest/gtest.h>

#include <memory>

#include "fleet/change_csv.h"
#include "fleet/device_ops.h"
#include "fleet/output.h"
#include "fleet/row_match.h"
#include "protocol/config_files.h"
#include "protocol/text.h"
#include "tests/kvrctl/fake_exchanger.h"
#include "tests/kvrctl/link_reply_builder.h"

namespace kvr::fleet {
namespace {

using testing::BuildLinkReply;
using testing::Delivered;
using testing::LinkFields;
using testing::Reply;
using testing::StatusBytes;

// Dereferences the parse result unchecked, so the argument has to be a well-formed address.
uint32_t Ip(const char* text) {
  return *ParseIpv4(text);
}

// The address stays unset, so MatchRows can place such a row only through the MAC that a device
// reports.
ChangeRow MacRow(size_t line, const char* mac) {
  ChangeRow row;
  row.line = line;
  row.mac = ParseMacText(mac);
  return row;
}

// Pairs the address a device was found at with the MAC it claims. Two calls may claim the same
// MAC, which is how a copied one is staged.
FoundDevice Reporting(const char* address, const char* mac) {
  FoundDevice d;
  d.address = Ip(address);
  d.info.mac = *ParseMacText(mac);
  return d;
}

TEST(CopiedMac, AMacThatTwoTargetsReportSelectsNeitherAndNamesBoth) {
  const char* kShared = "02:5E:91:C3:60:05";
  ChangeRow by_address;
  by_address.line = 4;
  by_address.address = Ip("10.0.0.9");
  const RowMatch m =
      MatchRows({MacRow(2, kShared), MacRow(3, "02:5E:91:C3:60:07"), by_address},
                {Reporting("10.0.0.5", kShared), Reporting("10.0.0.7", "02:5E:91:C3:60:07"),
                 Reporting("10.0.0.9", kShared)});
  EXPECT_EQ(m.error, "");
  // Only the device whose MAC is its own gets its row.
  ASSERT_EQ(m.matched.size(), 1u);
  EXPECT_EQ(m.matched[0].address, Ip("10.0.0.7"));
  ASSERT_EQ(m.unmatched.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m.unmatched[i].mac, kShared);
    EXPECT_NE(m.unmatched[i].error.find("MAC 02:5E:91:C3:60:05 is reported by 10.0.0.5 and "
                                        "10.0.0.9"),
              std::string::npos)
        << m.unmatched[i].error;
  }
  EXPECT_EQ(m.unmatched[0].address, Ip("10.0.0.5"));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(m.unmatched[0].error.rfind("line 2: ", 0), 0u);
  EXPECT_EQ(m.unmatched[1].address, Ip("10.0.0.9"));
}

TEST(SettingsTable, ByteOrderMarkAndEveryLineEndAreTaken) {
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    // The byte order mark is a literal of its own because a hex escape swallows every hex digit
    // after it: joined to "address", the last escape would read as \xBFadd.
    const std::string table =
        "\xEF\xBB\xBF"
        "address,location" +
        eol + "10.0.0.1,North" + eol + eol + "10.0.0.2,\"two" + eol + "lines\"" + eol;
    std::vector<std::string> errors;
    const auto rows = ParseChangeRows(table, &errors);
    ASSERT_TRUE(rows) << (errors.empty() ? "" : errors.front());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].address, Ip("10.0.0.1"));
    EXPECT_EQ((*rows)[0].text.location, "North");
    EXPECT_EQ((*rows)[0].line, 2u);
    EXPECT_EQ((*rows)[1].line, 4u);
    // Line ends inside quotes belong to the text and are kept exactly as they came.
    EXPECT_EQ((*rows)[1].text.location, "two" + eol + "lines");
  }
}

TEST(SettingsTable, FormulaTextsGoOutGuardedAndNumbersStayNumbers) {
  LinkFields f;
  f.location = "=HYPERLINK(\"http://x\")";
  f.ap_ssid = "+1+1";
  f.sta_ssid = "'quoted";
  const DeviceInfo info = ParseLinkReply(BuildLinkReply(f));
  const std::string csv = DeviceCsv({{Ip("127.0.6.1"), info}}, true);
  // The guarding quote goes on first and the CSV quoting wraps around it, so the apostrophe ends
  // up inside the double quotes.
  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << csv;
  EXPECT_NE(csv.find(",'+1+1,"), std::string::npos) << csv;
  // A text that already starts with an apostrophe gets a second one. Without it, a reader could
  // not tell the device's own apostrophe from a guard.
  EXPECT_NE(csv.find(",''quoted,"), std::string::npos) << csv;
  // A negative number starts with a minus sign too, but the guard is for text fields only, so the
  // value can still be used as a number.
  EXPECT_NE(csv.find(",-60,"), std::string::npos) << csv;  // rssi_dbm
  // The carriage return case is guarded and also wrapped in double quotes, since a bare one would
  // end the row; a tab needs only the guard.
  const std::pair<const char*, const char*> cases[] = {
      {"-x", "'-x"}, {"@x", "'@x"}, {"\tx", "'\tx"}, {"\rx", "\"'\rx\""}, {"=", "'="}, {"'", "''"}};
  for (const auto& [text, field] : cases) EXPECT_EQ(CsvTextField(text), field) << text;
  // Only the first character decides, so apostrophes further in are left alone.
  EXPECT_EQ(CsvTextField("Hall 'A'"), "Hall 'A'");
}

TEST(SettingsTable, WhatInfoWritesIsTakenBackAsItIs) {
  // Every text but one starts with a character that is guarded on the way out. For example,
  // "'quoted" is written as "''quoted", and reading removes one apostrophe again.
  const std::vector<std::string> texts = {"=1+2",    "+49 30", "-dash",     "@home",
                                          "'quoted", "''two",  "plain 'x'", "'plain"};
  for (const std::string& text : texts) {
    LinkFields f;
    f.location = text;
    f.ap_ssid = text;
    f.sta_ssid = "Plant";
    f.sta_key_type = 1;
    f.wifi_mode = 2;
    f.modbus_port = 1502;
    const DeviceInfo info = ParseLinkReply(BuildLinkReply(f));
    const std::string csv = DeviceCsv({{Ip("127.0.6.1"), info}}, true);
    std::vector<std::string> errors;
    const auto rows = ParseChangeRows(csv, &errors);
    ASSERT_TRUE(rows) << text << ": " << (errors.empty() ? "" : errors.front()) << "\n" << csv;
    ASSERT_EQ(rows->size(), 1u);
    const ChangeRow& row = rows->front();
    EXPECT_EQ(row.address, Ip("127.0.6.1"));
    EXPECT_EQ(row.mac, info.mac);
    EXPECT_EQ(row.text.location, text);
    EXPECT_EQ(row.text.ap_ssid, text);
    EXPECT_EQ(row.text.sta_ssid, "Plant");
    // The device's numbers come back as the words that the settings use: key type 1 as "wep" and
    // mode 2 as "ap".
    EXPECT_EQ(row.text.sta_key_type, "wep");
    EXPECT_EQ(row.text.mode, "ap");
    EXPECT_EQ(row.text.modbus_port, "1502");
    EXPECT_TRUE(row.text.no_static);
    // A row taken from device information must not carry any key, or applying it would change one
    // that nobody typed.
    EXPECT_FALSE(row.text.ap_key || row.text.sta_key || row.text.web_key);
    // The row has to pass validation unedited, so a table written from device information can
    // serve as input for changes.
    EXPECT_TRUE(ValidateChanges(row.text).changes) << text;
  }
  // A hand-written quote before an ordinary text is the text's own.
  std::vector<std::string> errors;
  // An apostrophe is removed only in front of a character that the writer would have guarded. "N"
  // is not one, so this apostrophe stays.
  const auto rows = ParseChangeRows("address,location\n10.0.0.1,'North\n", &errors);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().text.location, "'North");
}

TEST(SettingsTable, AStaticAddressInColumnsNeedsEveryPart) {
  std::vector<std::string> errors;
  const auto rows = ParseChangeRows(
      "address,static_ip_enabled,static_ip,static_mask,static_gateway\n"
      "10.0.0.1,true,10.1.2.3,255.255.0.0,10.1.0.1\n",
      &errors);
  ASSERT_TRUE(rows) << errors.front();
  // The separate columns are joined into the same address/mask/gateway form that the single static
  // setting takes.
  EXPECT_EQ(rows->front().text.static_address, "10.1.2.3/255.255.0.0/10.1.0.1");
  errors.clear();
  // An enabled static address without mask and gateway columns is refused, not completed with
  // defaults.
  EXPECT_FALSE(
      ParseChangeRows("address,static_ip_enabled,static_ip\n10.0.0.1,true,10.1.2.3\n", &errors));
  errors.clear();
  // The short column and the split columns describe the same setting, so a table may not use both.
  EXPECT_FALSE(ParseChangeRows("address,static,static_ip\n10.0.0.1,off,10.1.2.3\n", &errors));
}

// A device that accepts everything and reports `fields` to a link request.
struct Device {
  LinkFields fields;
  ExchangeResult operator()(const ExchangeRequest& r) const {
    // This check must come first: file contents sent without a reply can be as short as two bytes,
    // so they may have no byte 4 to look at.
    if (!r.expect_reply) return Delivered();
    if (r.data[4] == CMD_LINK) return Reply(BuildLinkReply(fields));
    // An acknowledgement repeats the command byte of the request it answers.
    return Reply(StatusBytes(r.data[4], STATUS_ACK));
  }
};

class FleetSafety : public ::testing::Test {
 protected:
  // The runner works on jobs_ in place, so a test fills the list, calls this once and then reads
  // the results from the same entries.
  void Run(int parallel = 4, const RunObserver& observer = {}) {
    JobRunner runner(exchanger_, clock_);
    runner.Run(jobs_, parallel, observer);
  }
  // Must stay declared before exchanger_, which is constructed with it; members are initialized in
  // the order of their declaration.
  testing::VirtualPauseClock clock_;
  testing::FakeExchanger exchanger_{clock_};
  std::vector<Job> jobs_;
};

TEST_F(FleetSafety, ALinkReplyThatNamesAnotherAddressReadsAndWritesNothing) {
  Device device;
  device.fields.address = {127, 0, 6, 9};
  exchanger_.peer = device;
  ChangeText t;
  t.location = "North";
  jobs_.push_back(MakeInfoJob(Ip("127.0.6.1")));
  jobs_.push_back(MakeSetJob(Ip("127.0.6.2"), *ValidateChanges(t).changes));
  Run();
  for (const Job& job : jobs_) {
    EXPECT_TRUE(job.failed);
    // The reply is dropped and not kept beside the error, so nothing later can use data from the
    // wrong device.
    EXPECT_FALSE(job.link);
    EXPECT_NE(job.error.find("reports the address 127.0.6.9"), std::string::npos) << job.error;
  }
  ASSERT_EQ(exchanger_.sent.size(), 2u);  // the two links, nothing after them
}

TEST_F(FleetSafety, ACutUploadIsNamedAndNothingIsVerifiedOrRebooted) {
  Device device;
  exchanger_.peer = [device](const ExchangeRequest& r) -> ExchangeResult {
    // Only the image matches, being the one transfer of 3000 bytes without a reply. The link and
    // the header pass through to the ordinary device, so the failure falls in the middle of the
    // job. The size has to agree with the image built below.
    if (!r.expect_reply && r.data.size() == 3000) {
      return {ExchangeStatus::kWriteFailed, {}, "connection reset by the device"};
    }
    return device(r);
  };
  auto image = std::make_shared<std::vector<uint8_t>>(3000, 0x42);
  jobs_.push_back(MakeFirmwareJob(Ip("127.0.6.1"), image));
  Run();
  ASSERT_TRUE(jobs_[0].failed);
  EXPECT_EQ(jobs_[0].error,
            "upload: the transfer of the image (3000 bytes) was cut off (connection reset by the "
            "device); not verified, not rebooted");
  EXPECT_EQ(exchanger_.sent.size(), 3u);  // link, header, the cut upload
  // No reply follows the image bytes, so the request itself has to ask for its delivery to be
  // confirmed.
  EXPECT_TRUE(exchanger_.sent.back().request.confirm_delivery);
}

TEST_F(FleetSafety, AStopFinishesTheFileUnderWayAndListsWhatWasAndWasNotDone) {
  exchanger_.peer = Device{};
  ChangeText t;
  t.location = "North";
  t.modbus_port = "1502";
  const ChangeSet changes = *ValidateChanges(t).changes;
  jobs_.push_back(MakeSetJob(Ip("127.0.6.1"), changes));
  jobs_.push_back(MakeSetJob(Ip("127.0.6.2"), changes));
  RunObserver observer;
  // Asked right after the first header went out (link, then the Modbus port's header).
  observer.should_stop = [&] { return exchanger_.sent.size() >= 2; };
  // With one job at a time the second cannot start before the stop is asked for; run in parallel,
  // the number of messages sent would depend on timing.
  Run(1, observer);
  ASSERT_EQ(exchanger_.sent.size(), 3u);
  EXPECT_EQ(exchanger_.sent[1].request.data[4], CMD_WRITE_FILE);
  // Port 1502 is 5 * 256 + 222, sent high byte first as 05 DE. The header has already announced
  // this data, so stopping between the two would leave the file half written.
  EXPECT_EQ(exchanger_.sent[2].request.data, (Bytes{0x05, 0xDE}));  // its data, never left out
  EXPECT_TRUE(jobs_[0].interrupted);
  // The port file is written before the location file, and the message lists finished and
  // outstanding steps in that order.
  EXPECT_EQ(jobs_[0].error,
            "interrupted after link, write /local/mbport.cfg; not done: write /local/locate.cfg");
  EXPECT_TRUE(jobs_[1].interrupted);
  EXPECT_EQ(jobs_[1].error, "interrupted before anything was sent");
}

TEST_F(FleetSafety, AFirmwareThatReportsItsOldVersionIsWarnedAbout) {
  Job job;
  job.address = Ip("127.0.6.1");
  job.link = ParseLinkReply(BuildLinkReply(LinkFields{}));
  // The link from before and the one from after the update report the same version, which suggests
  // that the new image is not running.
  job.relink = job.link;
  const auto warning = SameFirmwareWarning(job);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("V01.07"), std::string::npos);
  LinkFields newer;
  newer.fw_minor = 8;
  job.relink = ParseLinkReply(BuildLinkReply(newer));
  // A changed minor number alone is enough to silence the warning.
  EXPECT_FALSE(SameFirmwareWarning(job));
}

TEST(ChangeSets, FilesWithoutARebootTakeEffectLater) {
  // Dereferences the validated result unchecked, so each callback has to set at least one setting,
  // and only valid ones.
  auto changes = [](auto fill) {
    ChangeText t;
    fill(t);
    return *ValidateChanges(t).changes;
  };
  // A location on its own waits for a reboot. Asking for the reboot in the same set, or changing
  // the mode as well, removes the notice, and a web key alone never raises it.
  EXPECT_TRUE(TakesEffectAtReboot(changes([](ChangeText& t) { t.location = "x"; })));
  EXPECT_FALSE(TakesEffectAtReboot(changes([](ChangeText& t) {
    t.location = "x";
    t.reboot = true;
  })));
  EXPECT_FALSE(TakesEffectAtReboot(changes([](ChangeText& t) {
    t.location = "x";
    t.mode = "ap";
  })));
  EXPECT_FALSE(TakesEffectAtReboot(changes([](ChangeText& t) { t.web_key = "k1"; })));
}

}  // namespace
}  // namespace kvr::fleet
