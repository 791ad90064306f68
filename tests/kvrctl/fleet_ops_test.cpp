// Device jobs on virtual time: the requests, their exact bytes, order and pauses, and where a job
// stops.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "fleet/device_ops.h"
#include "fleet/discovery.h"
#include "fleet/output.h"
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

uint32_t Ip(const char* text) {
  return *ParseIpv4(text);
}

// Reads two hex digits at a time and skips spaces between pairs: "5A 35" gives 0x5A at index 0,
// steps over index 2 and gives 0x35 at index 3. The loop needs two characters to go on, so a lone
// digit at the end is dropped.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A device that accepts everything and reports `fields` to a link request.
struct Device {
  // The defaults are what many tests compare against: location "Hall A", Modbus port 502, station
  // mode on "VexaHUB" with a WPA key, an open access point, no static address, firmware V01.07. A
  // test sets just the fields in which its device differs, and changing a default shifts which
  // settings count as changed elsewhere.
  LinkFields fields;
  // A firmware test has to set this to the low 32 bits of its image's sum. Any other value makes
  // the job fail at the verification, before the reboot.
  uint32_t verify_sum = 0;  // what the device computes over a received image
  bool refuse_link = false;

  // The command is the byte at index 4, after the four magic bytes. File headers and raw contents
  // expect no reply and are delivered before the switch, since contents such as the two bytes 05
  // DE have no command byte to look at.
  ExchangeResult operator()(const ExchangeRequest& r) const {
    if (refuse_link && r.data[4] == CMD_LINK) {
      return {ExchangeStatus::kRefused, {}, "connection refused"};
    }
    if (!r.expect_reply) return Delivered();
    switch (r.data[4]) {
      case CMD_LINK: {
        LinkFields answered = fields;  // a device names the address it was reached at
        for (size_t i = 0; i < 4; ++i) {
          answered.address[i] = static_cast<uint8_t>(r.address >> (24 - 8 * i));
        }
        return Reply(BuildLinkReply(answered));
      }
      case CMD_VERIFY_IMAGE: {
        // The verification reply is an ordinary acknowledgement stretched to 10 bytes, with the
        // sum the device computed in bytes 6 to 9, big-endian. The job compares that sum with its
        // own, so the acknowledgement alone does not pass the verification.
        Bytes b = StatusBytes(CMD_VERIFY_IMAGE, STATUS_ACK);
        b.resize(10);
        PutBigEndian32(&b[6], verify_sum);
        return Reply(b);
      }
      default:
        return Reply(StatusBytes(r.data[4], STATUS_ACK));
    }
  }
};

// A device that keeps the files it is sent and takes them when it reboots (a reboot, a new Wi-Fi
// mode): location, station SSID, Modbus port, the static address's deletion, the mode.
struct ApplyingDevice {
  struct State {
    LinkFields running;
    // The path from the latest write header. The contents that follow carry no name of their own,
    // so this is what ties them to a file, and a header has to arrive before its data.
    std::string header_path;
    // File contents by path. An empty value stands for a deleted file, which is how Reboot
    // recognises that the static address was removed.
    std::map<std::string, Bytes> flash;
    // Stays empty until a mode command arrives, so that a reboot without one keeps the running
    // mode.
    std::optional<uint8_t> mode;
    bool ignores_location = false;  // a device that keeps its old location file
    int reboots = 0;
  };
  // Assigning the device to the exchanger's peer copies it into a std::function. The shared
  // pointer makes both copies work on one state, so a test can set the running fields beforehand
  // and read the reboot count afterwards through its own copy.
  std::shared_ptr<State> state = std::make_shared<State>();

  // Moves what was stored in flash into the running record that link replies are built from. Until
  // this runs, a link still shows the old values, which is why a written setting can be confirmed
  // after a reboot but not before.
  void Reboot() const {
    State& s = *state;
    ++s.reboots;
    for (const auto& [path, data] : s.flash) {
      const std::string text(data.begin(), data.end());
      if (path == kLocationFile && !s.ignores_location) s.running.location = text;
      if (path == kStaSsidFile) s.running.sta_ssid = text;
      // The port file holds two bytes, high byte first: 05 DE gives 0x05DE, which is 1502.
      if (path == kModbusPortFile)
        s.running.modbus_port = static_cast<uint16_t>(data[0] << 8 | data[1]);
      // Just the deletion is modelled here. A static address that is written stays in flash and
      // does not change the running record.
      if (path == kStaticIpFile && data.empty()) s.running.static_ip_enabled = false;
    }
    if (s.mode) s.running.wifi_mode = *s.mode;
  }

  ExchangeResult operator()(const ExchangeRequest& r) const {
    State& s = *state;
    // Raw contents can be shorter than five bytes, as the port's two are. They get command 0
    // instead of a read past their end.
    const uint8_t command = r.data.size() > 4 ? r.data[4] : 0;
    if (!r.expect_reply) {
      // A header and raw contents both arrive without expect_reply, so they are told apart by
      // length, magic and command. The length is tested first because the magic comparison and the
      // path length at byte 16 read from the data.
      const bool header = r.data.size() >= 17 &&
                          std::equal(FrameMagic.begin(), FrameMagic.end(), r.data.begin()) &&
                          command == CMD_WRITE_FILE;
      if (header) {
        // Byte 16 holds the path's length and the path starts at byte 17. This just remembers the
        // name; the file changes when the contents arrive in the next request.
        s.header_path.assign(r.data.begin() + 17, r.data.begin() + 17 + r.data[16]);
      } else {
        s.flash[s.header_path] = r.data;
      }
      return Delivered();
    }
    switch (command) {
      case CMD_LINK: {
        LinkFields answered = s.running;
        answered.address = {127, 0, 6, 1};
        return Reply(BuildLinkReply(answered));
      }
      case CMD_DELETE_FILE:
        s.flash[std::string(r.data.begin() + 17, r.data.begin() + 17 + r.data[16])] = {};
        return Reply(StatusBytes(command, STATUS_ACK));
      case CMD_SET_WIFI_MODE:
        // Setting the mode restarts the device at once, before the acknowledgement is returned. A
        // set job therefore has to send the mode last and needs no reboot command after it.
        s.mode = r.data[5];
        Reboot();
        return Reply(StatusBytes(command, STATUS_ACK));
      case CMD_REBOOT:
        Reboot();
        return Reply(StatusBytes(command, STATUS_ACK));
      default:
        return Reply(StatusBytes(command, STATUS_ACK));
    }
  }
};

class FleetOps : public ::testing::Test {
 protected:
  // Appends the job and runs the whole list, so jobs_[0] is the outcome in a test that calls this
  // once. A test that calls it in a loop has to clear jobs_ first, or the finished job would be
  // handed to the runner again.
  void RunOne(Job job) {
    jobs_.push_back(std::move(job));
    JobRunner runner(exchanger_, clock_);
    runner.Run(jobs_, 4);
  }
  // A device that stays up through its reboot is asked from `delay_ms` after the reboot's reply,
  // at the quick pace, until it counts as back: how many links it gets after the reboot.
  static size_t LinksAfterARebootOfADeviceThatStaysUp(int delay_ms = kRelinkQuickPollMs) {
    // The first link goes out after delay_ms and further ones at each poll interval until the
    // floor is reached, so the division rounds up. With a floor of 1000 ms and a poll of 100 ms, a
    // delay of 100 gives 1 + 999 / 100 = 10 links, the last at 1000 ms; a delay of 7 gives 1 +
    // 1092 / 100 = 11, the last at 1007 ms.
    return 1 + static_cast<size_t>((kRelinkNotBackBeforeMs - delay_ms + kRelinkQuickPollMs - 1) /
                                   kRelinkQuickPollMs);
  }
  // Whether every request from the `from`th on is a link.
  bool LinksFrom(size_t from) const {
    const auto& sent = exchanger_.sent;
    // The index check makes the result false when nothing was sent from that position on. all_of
    // alone would be true for an empty range and would hide a job that never asked for the device
    // again.
    return from < sent.size() && std::all_of(sent.begin() + static_cast<std::ptrdiff_t>(from),
                                             sent.end(), [](const testing::FakeExchanger::Sent& x) {
                                               return x.request.data == Hex("5A 35 77 A5 21 00 00");
                                             });
  }
  // (time, first bytes) of what went out, the link excepted.
  std::vector<std::pair<int64_t, Bytes>> Sent() const {
    // Entries keep the positions they have in exchanger_.sent: index 0 is the link that opens a
    // job, and the first write is at index 1.
    std::vector<std::pair<int64_t, Bytes>> out;
    for (const auto& s : exchanger_.sent) out.push_back({s.at_ms, s.request.data});
    return out;
  }

  // The exchanger holds a reference to this clock, so the clock is declared before it and
  // destroyed after it. Pauses of the runner and latencies of the exchanger both move this one
  // time, which is what makes exact times comparable.
  testing::VirtualPauseClock clock_;
  testing::FakeExchanger exchanger_{clock_};
  std::vector<Job> jobs_;
};

// Builds changes through ValidateChanges, the path that user text takes, so a test cannot set up a
// combination the validation rejects. An invalid text is recorded as a failure and an empty set is
// returned, because the fatal ASSERT macros cannot be used in a function that returns a value.
ChangeSet Changes(std::function<void(ChangeText&)> fill) {
  ChangeText t;
  fill(t);
  const ChangeParse p = ValidateChanges(t);
  EXPECT_TRUE(p.changes) << (p.errors.empty() ? "" : p.errors.front());
  return p.changes.value_or(ChangeSet{});
}

// Both values differ from the device's record, so both files are written, the port first. Each
// takes 1500 ms between its header and its data, and 200 ms separate the files: 0, 1500, 1700,
// 3200.
TEST_F(FleetOps, ModbusAndLocationGoOutAsHeaderPauseDataWithTheEditorsGap) {
  exchanger_.peer = Device{};
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.modbus_port = "1502";
                      t.location = "Dock";
                    })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].second, Hex("5A 35 77 A5 21 00 00"));
  // The header announces two bytes of contents and their sum: 1502 is 0x05DE, so the sum is 0x05 +
  // 0xDE = 227. The frame is filled up to 60 bytes whatever the length of the path.
  EXPECT_EQ(sent[1].second, BuildFileHeader(CMD_WRITE_FILE, kModbusPortFile, 2, 0x05 + 0xDE, 60));
  EXPECT_EQ(sent[1].second.size(), 60u);
  EXPECT_EQ(sent[2].second, Hex("05 DE"));
  EXPECT_EQ(sent[3].second,
            BuildFileHeader(CMD_WRITE_FILE, kLocationFile, 4, 'D' + 'o' + 'c' + 'k', 60));
  EXPECT_EQ(sent[4].second, Bytes({'D', 'o', 'c', 'k'}));
  EXPECT_EQ(sent[1].first, 0);
  EXPECT_EQ(sent[2].first, 1500);
  EXPECT_EQ(sent[3].first, 1700);
  EXPECT_EQ(sent[4].first, 3200);
  for (const auto& s : exchanger_.sent) EXPECT_EQ(s.address, "127.0.6.1");
}

// The runner's pauses, not the device table's, go between the steps of set and firmware jobs
// (the test suites run the programs at shorter pauses this way).
TEST_F(FleetOps, TheRunnersPausesGoBetweenTheStepsOfSetAndFirmwareJobs) {
  // The five values all differ, so a pause used in the wrong place shows up as a wrong interval
  // instead of passing by coincidence.
  const OperationPauses pauses{.file_write_ms = 15,
                               .between_files_ms = 2,
                               .known_model_image_ms = 25,
                               .other_model_image_ms = 10,
                               .before_verify_ms = 20};
  struct Case {
    uint8_t model;
    int image_pause_ms;
  };
  // The two codes take different image pauses: 0xB0 uses known_model_image_ms and 0xB6 uses
  // other_model_image_ms.
  for (const Case& c : {Case{0xB0, 25}, Case{0xB6, 10}}) {
    SCOPED_TRACE(c.model);
    exchanger_.sent.clear();
    clock_.now_ = 0;
    auto image = std::make_shared<std::vector<uint8_t>>(1200, 0x5A);
    Device device;
    device.fields.code = c.model;
    device.verify_sum = static_cast<uint32_t>(ImageSum(*image));
    exchanger_.peer = device;
    std::vector<Job> jobs;
    jobs.push_back(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                                t.modbus_port = "1502";  // the device has 502
                                t.location = "Dock";
                              })));
    jobs.push_back(MakeFirmwareJob(Ip("127.0.6.2"), image, {.relink_delay_ms = 7}));
    JobRunner(exchanger_, clock_, {}, nullptr, pauses).Run(jobs, 1);
    for (const Job& j : jobs) ASSERT_FALSE(j.failed) << j.error;

    // The two jobs share one clock and one log, so their requests are separated by address. The
    // checks below compare intervals within a job, since absolute times depend on how the jobs are
    // interleaved.
    std::vector<int64_t> set_at, firmware_at;
    for (const auto& s : exchanger_.sent) {
      (s.address == "127.0.6.1" ? set_at : firmware_at).push_back(s.at_ms);
    }
    // Link, header, data, header, data.
    ASSERT_EQ(set_at.size(), 5u);
    EXPECT_EQ(set_at[2] - set_at[1], 15);
    EXPECT_EQ(set_at[3] - set_at[2], 2);
    EXPECT_EQ(set_at[4] - set_at[3], 15);
    // Link, header, image, verify, reboot, the links after the reboot (the device stays up).
    ASSERT_EQ(firmware_at.size(), 5u + LinksAfterARebootOfADeviceThatStaysUp(7));
    EXPECT_EQ(firmware_at[2] - firmware_at[1], c.image_pause_ms);
    EXPECT_EQ(firmware_at[3] - firmware_at[2], 20);
    EXPECT_EQ(firmware_at[5] - firmware_at[4], 7);
    EXPECT_EQ(firmware_at.back() - firmware_at[4], 7 + kRelinkNotBackBeforeMs);
  }
}

// Opening the access point is done by deleting its key file; no key type is written. The recorded
// change still names ap_key_type, from "wpa" to "open", as that is the setting the user sees
// change.
TEST_F(FleetOps, OpenAccessPointDeletesTheKeyAndLeavesTheSsidAlone) {
  Device device;
  device.fields.ap_key_type = 2;
  device.fields.ap_key = "apsecret1";
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) { t.ap_open = true; })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, BuildDeleteFile(kApKeyFile));
  EXPECT_EQ(jobs_[0].diff, (std::vector<FieldChange>{{"ap_key_type", "wpa", "open", false}}));
}

// A deletion is one request with a reply and has no data to wait for, so the next file follows
// after the 200 ms between files. The SSID's data then comes 1500 ms after its header, at 1700.
TEST_F(FleetOps, AnSsidBesideItsKeyGoesAfterTheBetweenFilesPause) {
  Device device;
  device.fields.ap_key_type = 2;
  device.fields.ap_key = "apsecret1";
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.ap_open = true;
                      t.ap_ssid = "Dock-AP";
                    })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].second, BuildDeleteFile(kApKeyFile));
  EXPECT_EQ(sent[2].first, 200);
  const std::string ssid = "Dock-AP";
  EXPECT_EQ(sent[2].second, BuildFileHeader(CMD_WRITE_FILE, kApSsidFile, 7,
                                            FileChecksum(Bytes(ssid.begin(), ssid.end())), 60));
  EXPECT_EQ(sent[3].first, 1700);
}

// The device has a WEP key that the change does not mention, so neither the key nor its type may
// be sent again. No reboot was asked for, so the job ends well but stays marked as pending until
// the device restarts.
TEST_F(FleetOps, StationSsidAloneWritesOnlyTheSsid) {
  Device device;
  device.fields.sta_key_type = 1;
  device.fields.sta_key = "wepkey123";
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) { t.sta_ssid = "Plant"; })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].second, BuildFileHeader(CMD_WRITE_FILE, kStaSsidFile, 5,
                                            FileChecksum(Bytes({'P', 'l', 'a', 'n', 't'})), 60));
  EXPECT_EQ(sent[2].second, Bytes({'P', 'l', 'a', 'n', 't'}));
  EXPECT_TRUE(jobs_[0].pending_reboot);
}

// The user gives just the type, yet the device's present key, taken from its link reply, is
// written again before it. The key's header and data go at 0 and 1500, the type's at 1700 and
// 3200, and the type file is the single byte 1 for WEP.
TEST_F(FleetOps, ANewKeyTypeGoesOutAsKeyThenKeyTypeWithTheEditorsGap) {
  Device device;
  device.fields.sta_key_type = 2;
  device.fields.sta_key = "wepkey123";
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) { t.sta_key_type = "wep"; })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  const std::string key = "wepkey123";
  EXPECT_EQ(sent[2].second, Bytes(key.begin(), key.end()));
  EXPECT_EQ(sent[3].second, BuildFileHeader(CMD_WRITE_FILE, kStaKeyTypeFile, 1, 1, 60));
  EXPECT_EQ(sent[4].second, Bytes{0x01});
  // key write, 200, key type write
  EXPECT_EQ(sent[3].first, 1700);
  EXPECT_EQ(sent[4].first, 3200);
}

// The mode command makes the device restart by itself, so anything sent after it could be lost.
// The web key goes first and the requested reboot adds no frame of its own, which the reboot count
// of 1 confirms.
TEST_F(FleetOps, WebKeyThenModeLastAndNoSeparateRebootAfterAModeChange) {
  ApplyingDevice device;
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.mode = "ap";
                      t.web_key = "abc";
                      t.reboot = true;
                    })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  EXPECT_TRUE(jobs_[0].verified);
  EXPECT_EQ(device.state->reboots, 1);
  const auto sent = Sent();
  // The links after the reboot last.
  ASSERT_EQ(sent.size(), 3u + LinksAfterARebootOfADeviceThatStaysUp());
  EXPECT_TRUE(LinksFrom(3));
  // After the command byte 32 comes the key's length, 3, and then the characters of "abc". The
  // mode frame in the next check carries the new mode as its one value byte.
  EXPECT_EQ(sent[1].second, Hex("5A 35 77 A5 32 03 61 62 63"));
  EXPECT_EQ(sent[2].second, Hex("5A 35 77 A5 30 02"));
  EXPECT_EQ(sent[2].first, 200);
}

TEST_F(FleetOps, RebootAfterTheFilesWhenAsked) {
  ApplyingDevice device;
  // The device has to start with a static address. Otherwise the deletion would change nothing,
  // and a set job that changes nothing skips the reboot too.
  device.state->running.static_ip_enabled = true;
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.no_static = true;
                      t.reboot = true;
                    })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  EXPECT_EQ(SetState(jobs_[0]), "verified");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u + LinksAfterARebootOfADeviceThatStaysUp());
  EXPECT_TRUE(LinksFrom(3));
  EXPECT_EQ(sent[1].second, BuildDeleteFile(kStaticIpFile));
  EXPECT_EQ(sent[2].second, Hex("5A 35 77 A5 2D"));
}

// Every setting equals the device's default record, so the difference is empty. The job ends after
// the link even though a reboot was asked for, which keeps a repeated run from restarting devices
// for nothing.
TEST_F(FleetOps, ADeviceAlreadyAsAskedGetsNoWriteAndNoReboot) {
  exchanger_.peer = Device{};
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.location = "Hall A";
                      t.modbus_port = "502";
                      t.mode = "station";
                      t.sta_ssid = "VexaHUB";
                      t.sta_key_type = "wpa";
                      t.ap_open = true;
                      t.no_static = true;
                      t.reboot = true;
                    })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  EXPECT_EQ(exchanger_.sent.size(), 1u);  // the link
  EXPECT_EQ(SetState(jobs_[0]), "unchanged");
  EXPECT_NE(ResultLine(jobs_[0], "set").find("ok  set  unchanged"), std::string::npos);
}

// Port and mode are given but match the record, so they fall out of the difference. This matters
// most for the mode, because sending it restarts the device. What remains is one header and its
// data, and the result lists one change.
TEST_F(FleetOps, OnlyTheFieldThatDiffersIsWrittenAndAnUnchangedModeIsNotSent) {
  exchanger_.peer = Device{};
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.location = "Dock 3";
                      t.modbus_port = "502";
                      t.mode = "station";
                    })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].second,
            BuildFileHeader(CMD_WRITE_FILE, kLocationFile, 6,
                            FileChecksum(Bytes({'D', 'o', 'c', 'k', ' ', '3'})), 60));
  EXPECT_EQ(SetState(jobs_[0]), "pending reboot");
  const auto json = ResultJson(jobs_[0], "set");
  EXPECT_EQ(json["pending"], true);
  EXPECT_EQ(json["changes"],
            nlohmann::json::parse(R"([{"field":"location","from":"Hall A","to":"Dock 3"}])"));
}

// A dry run still needs the link, as the comparison is made against the device's own record. The
// web key is reported as changed because the record does not contain it, so there is nothing to
// compare it with.
TEST_F(FleetOps, ADryRunLinksComparesAndSendsNothingElse) {
  exchanger_.peer = Device{};
  SetOptions dry;
  dry.dry_run = true;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.location = "Dock 3";
                      t.sta_key = "newstakey1";
                      t.web_key = "abc";
                    }),
                    std::nullopt, dry));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  EXPECT_EQ(exchanger_.sent.size(), 1u);
  EXPECT_EQ(SetState(jobs_[0]), "would change");
  const std::string line = ResultLine(jobs_[0], "set");
  EXPECT_NE(line.find("sta_key: changed"), std::string::npos) << line;
  EXPECT_NE(line.find("web_key: changed"), std::string::npos) << line;
  EXPECT_NE(line.find("location: \"Hall A\" -> \"Dock 3\""), std::string::npos) << line;
  // Both the new key and the one the device holds must stay out of the output. The key changes are
  // reported by name alone, in the text line and in the JSON record.
  EXPECT_EQ(line.find("newstakey1"), std::string::npos);
  EXPECT_EQ(line.find("stasecret9"), std::string::npos);
  EXPECT_EQ(ResultJson(jobs_[0], "set").dump().find("stasecret9"), std::string::npos);
}

// The record read after the restart is kept in relink and compared with what was written. Success
// turns the state into "verified" and clears the pending mark, which would otherwise tell the user
// that a reboot is still due.
TEST_F(FleetOps, AfterTheRebootEveryWrittenFieldIsReadBack) {
  ApplyingDevice device;
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.location = "Dock 3";
                      t.modbus_port = "1502";
                      t.reboot = true;
                    })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  EXPECT_EQ(SetState(jobs_[0]), "verified");
  ASSERT_TRUE(jobs_[0].relink);
  EXPECT_EQ(jobs_[0].relink->location, "Dock 3");
  EXPECT_FALSE(jobs_[0].pending_reboot);
}

TEST_F(FleetOps, AnotherDevicesRecordAfterTheRebootVerifiesNothing) {
  // After the reboot the address answers with a record naming another device (one that took the
  // address meanwhile): it shows nothing about what was written.
  ApplyingDevice device;
  // The peer is copied into a std::function, so the count is shared through a pointer for the test
  // to read it at the end.
  auto links = std::make_shared<int>(0);
  exchanger_.peer = [device, links](const ExchangeRequest& r) {
    ExchangeResult result = device(r);
    // The first link, on which the job bases its changes, is left as it is; from the second on the
    // record names another address. The count sits behind the command check so that just links are
    // counted, and expect_reply is tested first because raw contents may be too short to have a
    // command byte.
    if (r.expect_reply && r.data[4] == CMD_LINK && ++*links > 1) result.reply[7] = 99;
    return result;
  };
  SetOptions options;
  // A window of 3000 ms keeps the test short and appears in the note as "3 s".
  options.relink_window_ms = 3000;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.location = "Dock 3";
                      t.reboot = true;
                    }),
                    std::nullopt, options));
  // The writes were all accepted, so the job does not fail; it ends without a confirmation and
  // says so in a note. At least three links show that the foreign record was not taken as final
  // but asked for again.
  EXPECT_FALSE(jobs_[0].failed) << jobs_[0].error;
  EXPECT_FALSE(jobs_[0].verified);
  EXPECT_FALSE(jobs_[0].relink);
  ASSERT_EQ(jobs_[0].notes.size(), 1u);
  EXPECT_EQ(jobs_[0].notes[0], "rebooted; no answer within 3 s, so not verified");
  EXPECT_GE(*links, 3);
}

// The device takes the new port and keeps its old location, so the error has to name the location
// and leave the port out. Unlike a device that gives no answer, one that answers with an old value
// makes the job fail.
TEST_F(FleetOps, AFieldTheDeviceDidNotTakeIsReportedNotApplied) {
  ApplyingDevice device;
  device.state->ignores_location = true;
  exchanger_.peer = device;
  SetOptions options;
  options.relink_window_ms = 3000;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) {
                      t.location = "Dock 3";
                      t.modbus_port = "1502";
                      t.reboot = true;
                    }),
                    std::nullopt, options));
  EXPECT_TRUE(jobs_[0].failed);
  EXPECT_EQ(jobs_[0].error, "not applied: location is still \"Hall A\"");
  // Read again while the window lasted, in case the device answered before it went down.
  size_t links = 0;
  for (const auto& s : exchanger_.sent) {
    // The conditions are in this order because file contents go out without expect_reply and may
    // have fewer than five bytes.
    links += s.request.expect_reply && s.request.data[4] == CMD_LINK ? 1 : 0;
  }
  EXPECT_GE(links, 3u);
}

// The record has a WPA access point and a static address, both unlike the defaults, so that each
// setting can be tried as equal and as different. Key changes have empty old and new values and
// the last flag set, which lets a caller report them without holding a key.
TEST(ChangeDiff, EachSettingAgainstTheRecord) {
  LinkFields f;
  f.ap_key_type = 2;
  f.ap_key = "apsecret1";
  f.static_ip_enabled = true;
  f.static_ip = {10, 0, 0, 5};
  f.static_mask = {255, 255, 255, 0};
  f.static_gateway = {10, 0, 0, 1};
  const DeviceInfo record = ParseLinkReply(BuildLinkReply(f));
  struct Case {
    std::function<void(ChangeText&)> fill;
    std::vector<FieldChange> expected;
  };
  const std::vector<Case> cases = {
      {[](ChangeText& t) { t.ap_wpa = true; }, {}},
      {[](ChangeText& t) { t.ap_key = "apsecret1"; }, {}},
      {[](ChangeText& t) { t.ap_key = "apsecret2"; }, {{"ap_key", "", "", true}}},
      {[](ChangeText& t) { t.ap_open = true; }, {{"ap_key_type", "wpa", "open", false}}},
      {[](ChangeText& t) { t.sta_key_type = "wep"; }, {{"sta_key_type", "wpa", "wep", false}}},
      {[](ChangeText& t) { t.sta_key = "stasecret9"; }, {}},
      {[](ChangeText& t) { t.static_address = "10.0.0.5/255.255.255.0/10.0.0.1"; }, {}},
      {[](ChangeText& t) { t.static_address = "10.0.0.6/255.255.255.0/10.0.0.1"; },
       {{"static", "10.0.0.5/255.255.255.0/10.0.0.1", "10.0.0.6/255.255.255.0/10.0.0.1", false}}},
      {[](ChangeText& t) { t.no_static = true; },
       {{"static", "10.0.0.5/255.255.255.0/10.0.0.1", "off", false}}},
      {[](ChangeText& t) { t.mode = "ap"; }, {{"wifi_mode", "station", "ap", false}}},
      {[](ChangeText& t) { t.mode = "station"; }, {}},
      {[](ChangeText& t) { t.web_key = "abc"; }, {{"web_key", "", "", true}}},  // not in the record
      {[](ChangeText& t) { t.reboot = true; }, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ChangeText t;
    cases[i].fill(t);
    const ChangeParse p = ValidateChanges(t);
    ASSERT_TRUE(p.changes) << i;
    const DeviceDiff diff = DiffWithRecord(*p.changes, record);
    EXPECT_EQ(diff.fields, cases[i].expected) << "case " << i;
    // Just the last case asks for a reboot, and it changes no setting. The difference drops the
    // request, which is how a set job with nothing to write ends without a restart.
    EXPECT_EQ(diff.changes.reboot, false) << "case " << i;
  }
}

// The empty key does not fit WPA, but the change does not touch key or type, so the job must not
// judge them. Checking them here would make it impossible to give such a device its first SSID.
TEST_F(FleetOps, AnSsidIsWrittenBesideAFactoryKeyThatDoesNotFitItsType) {
  Device device;
  device.fields.sta_key = "";  // WPA with an empty key, as a device leaves the factory
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) { t.sta_ssid = "Plant"; })));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[2].second, Bytes({'P', 'l', 'a', 'n', 't'}));
}

// A change of type reuses the device's own key, and here that key is empty, which WPA does not
// allow. The check needs the record from the link, so it comes after that one request and before
// any write.
TEST_F(FleetOps, ANewKeyTypeThatTheDevicesKeyDoesNotFitStopsAfterTheLink) {
  Device device;
  device.fields.sta_key_type = 0;
  device.fields.sta_key = "";
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) { t.sta_key_type = "wpa"; })));
  EXPECT_TRUE(jobs_[0].failed);
  EXPECT_NE(jobs_[0].error.find("nothing changed"), std::string::npos);
  EXPECT_EQ(exchanger_.sent.size(), 1u);
}

// On an open device the key would have no effect without a type. The job stops and names the
// option that is lacking, and the message must not repeat the key the user typed.
TEST_F(FleetOps, AStationKeyAloneOnAnOpenDeviceIsRefusedNotDropped) {
  Device device;
  device.fields.sta_key_type = 0;
  device.fields.sta_key = "";
  exchanger_.peer = device;
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) { t.sta_key = "newstakey1"; })));
  EXPECT_TRUE(jobs_[0].failed);
  EXPECT_NE(jobs_[0].error.find("--sta-key-type"), std::string::npos) << jobs_[0].error;
  EXPECT_EQ(jobs_[0].error.find("newstakey1"), std::string::npos);
  EXPECT_EQ(exchanger_.sent.size(), 1u);
}

TEST_F(FleetOps, ACutLinkReplyIsAskedAgainAndNeverWrittenBack) {
  // Cut inside the station key: written back, it would lose its last bytes.
  exchanger_.peer = [](const ExchangeRequest& r) -> ExchangeResult {
    if (!r.expect_reply) return Delivered();
    Bytes reply = BuildLinkReply(LinkFields{});
    // The cut leaves 8 of the 10 characters of "stasecret9". Since that still passes as a key,
    // checking the key could not reveal the loss; the job has to go by the length of the reply,
    // 169 bytes where 196 are due.
    reply.resize(link_field::kStaKey + 8);  // "stasecre", a valid key
    return Reply(reply);
  };
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) { t.sta_ssid = "Plant"; })));
  EXPECT_TRUE(jobs_[0].failed);
  EXPECT_NE(jobs_[0].error.find("169 of 196 bytes"), std::string::npos) << jobs_[0].error;
  // The first link and its retries are all that goes out. After the last short reply the job gives
  // up without a single write.
  ASSERT_EQ(exchanger_.sent.size(), 1u + kLinkRetries);
  for (const auto& s : exchanger_.sent) EXPECT_EQ(s.request.data, Hex("5A 35 77 A5 21 00 00"));
}

// The job was given the MAC it expects to find. The device at the address reports a different one,
// so the address may have passed to another device, and the job stops before it writes to it.
TEST_F(FleetOps, AnotherMacStopsAfterTheLink) {
  exchanger_.peer = Device{};
  RunOne(MakeSetJob(Ip("127.0.6.1"), Changes([](ChangeText& t) { t.location = "x"; }),
                    std::array<uint8_t, 6>{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x09}));
  EXPECT_TRUE(jobs_[0].failed);
  EXPECT_NE(jobs_[0].error.find("02:5E:91:C3:60:09"), std::string::npos);
  EXPECT_EQ(exchanger_.sent.size(), 1u);
}

// A refused connection ends the job at the first attempt, in contrast to a cut reply, which is
// asked for again. The reboot frame must not go out to a device that did not answer the link.
TEST_F(FleetOps, AnUnreachableDeviceFailsWithoutFurtherRequests) {
  Device device;
  device.refuse_link = true;
  exchanger_.peer = device;
  RunOne(MakeRebootJob(Ip("127.0.6.1")));
  EXPECT_TRUE(jobs_[0].failed);
  EXPECT_NE(jobs_[0].error.find("not reachable"), std::string::npos);
  EXPECT_EQ(exchanger_.sent.size(), 1u);
}

TEST_F(FleetOps, ActionsSendTheirExactFrames) {
  exchanger_.peer = Device{};
  jobs_.push_back(MakeLocateJob(Ip("127.0.6.1")));
  jobs_.push_back(MakeRebootJob(Ip("127.0.6.2")));
  jobs_.push_back(MakeResetJob(Ip("127.0.6.3")));
  JobRunner(exchanger_, clock_).Run(jobs_, 8);
  // Each request overwrites the one before it, so the map ends with the final frame per address.
  // For the reboot job that is the reboot itself, which shows that a plain reboot does not wait
  // for the device to come back as a firmware job does.
  std::map<std::string, Bytes> last;
  for (const auto& s : exchanger_.sent) last[s.address] = s.request.data;
  EXPECT_EQ(last["127.0.6.1"], Hex("5A 35 77 A5 1D"));
  EXPECT_EQ(last["127.0.6.2"], Hex("5A 35 77 A5 2D"));
  EXPECT_EQ(last["127.0.6.3"], Hex("5A 35 77 A5 5E 01"));
  for (const auto& j : jobs_) EXPECT_FALSE(j.failed) << j.error;
}

// One model's way of taking an image: the command and path in the header, and the pause from the
// header to the image. The path is part of the frame, so a wrong one changes the length at byte 16
// as well.
struct FirmwareCase {
  uint8_t code;
  uint8_t header_command;
  std::string path;
  int pause_ms;
};

// Takes the helpers of FleetOps and adds the parameter, so the one test below runs for each model
// in the list that follows it.
class FirmwareOps : public FleetOps, public ::testing::WithParamInterface<FirmwareCase> {};

// The models 0xB0 and 0xF0 take the image as a file under the full path and wait 2500 ms; 0xB6 and
// 0xB5 use the image command with the bare name and wait 1000 ms. The steps after that are the
// same for all four.
TEST_P(FirmwareOps, HeaderPathAndPauseFollowTheModel) {
  const FirmwareCase& c = GetParam();
  auto image = std::make_shared<std::vector<uint8_t>>(2500, 0xFF);
  // The sum is 2500 times 255, which is 637500. The header, the verification request and the
  // device's answer all carry this value as 32 bits.
  const uint64_t sum = ImageSum(*image);
  Device device;
  device.fields.code = c.code;
  device.verify_sum = static_cast<uint32_t>(sum);
  exchanger_.peer = device;
  RunOne(MakeFirmwareJob(Ip("127.0.6.1"), image));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  const auto& sent = exchanger_.sent;
  ASSERT_EQ(sent.size(), 5u + LinksAfterARebootOfADeviceThatStaysUp());
  EXPECT_EQ(sent[1].request.data,
            BuildFileHeader(c.header_command, c.path, 2500, static_cast<uint32_t>(sum), 40));
  EXPECT_EQ(sent[1].request.data[16], c.path.size());
  EXPECT_EQ(sent[2].at_ms, c.pause_ms);
  EXPECT_EQ(sent[2].request.data, *image);
  // The image is one request that is sent in pieces, here 1024, 1024 and 452 bytes. It expects no
  // reply, so whether it arrived intact is known from the verification.
  EXPECT_EQ(sent[2].request.chunk_size, 1024u);
  EXPECT_FALSE(sent[2].request.expect_reply);
  // The verification waits 2000 ms after the image, so it goes out at 4500 for the slow models and
  // at 3000 for the others.
  EXPECT_EQ(sent[3].at_ms, c.pause_ms + 2000);
  EXPECT_EQ(sent[3].request.data, BuildVerifyImage(static_cast<uint32_t>(sum)));
  EXPECT_EQ(sent[4].request.data, Hex("5A 35 77 A5 2D"));
  EXPECT_TRUE(LinksFrom(5));
  EXPECT_EQ(sent.back().at_ms, sent[4].at_ms + kRelinkNotBackBeforeMs);
  ASSERT_TRUE(jobs_[0].relink);
  // The scripted device reports the same version after the update, and the line still says ok. An
  // unchanged version is not a failed job.
  EXPECT_EQ(ResultLine(jobs_[0], "firmware"), "127.0.6.1  ok  firmware V01.07 -> V01.07");
}

INSTANTIATE_TEST_SUITE_P(
    Models, FirmwareOps,
    ::testing::Values(FirmwareCase{0xB0, CMD_WRITE_FILE, "/sys/mcuimg.bin", 2500},
                      FirmwareCase{0xF0, CMD_WRITE_FILE, "/sys/mcuimg.bin", 2500},
                      FirmwareCase{0xB6, CMD_WRITE_IMAGE, "mcuimg.bin", 1000},
                      FirmwareCase{0xB5, CMD_WRITE_IMAGE, "mcuimg.bin", 1000}));

// Sixteen uploads run side by side, and each must refer to the same buffer. The pointer is
// compared as well as the contents, because equal bytes would not reveal a copy per device, which
// would multiply the memory by the number of devices.
TEST_F(FleetOps, EveryDevicesUploadSendsTheOneImage) {
  auto image = std::make_shared<std::vector<uint8_t>>(3000, 0x5A);
  Device device;
  device.verify_sum = static_cast<uint32_t>(ImageSum(*image));
  exchanger_.peer = device;
  for (int i = 1; i <= 16; ++i) {
    jobs_.push_back(MakeFirmwareJob(Ip(("127.0.6." + std::to_string(i)).c_str()), image));
  }
  JobRunner(exchanger_, clock_).Run(jobs_, 16);
  size_t uploads = 0;
  for (const auto& s : exchanger_.sent) {
    if (s.request.data == *image) {
      ++uploads;
      EXPECT_EQ(s.shared, image.get()) << s.address;  // the image itself, not a copy of it
    }
  }
  EXPECT_EQ(uploads, 16u);
  for (const auto& j : jobs_) EXPECT_FALSE(j.failed) << j.error;
}

TEST_F(FleetOps, AFailedVerificationRebootsNothing) {
  auto image = std::make_shared<std::vector<uint8_t>>(1500, 0x11);
  Device device;
  // One more than the image's true sum, the smallest mismatch there is.
  device.verify_sum = static_cast<uint32_t>(ImageSum(*image)) + 1;
  exchanger_.peer = device;
  RunOne(MakeFirmwareJob(Ip("127.0.6.1"), image));
  EXPECT_TRUE(jobs_[0].failed);
  EXPECT_NE(jobs_[0].error.find("not rebooted"), std::string::npos);
  // Looks through all requests rather than the last one: a device whose image did not verify must
  // not be restarted into it at any point of the job.
  for (const auto& s : exchanger_.sent) EXPECT_NE(s.request.data, Hex("5A 35 77 A5 2D"));
}

// Firmware jobs of models with different pauses, beside devices that answer slowly, each go at
// their own pace: every request of a job goes out when it would if the job ran alone, and each
// job ends when it would alone.
TEST_F(FleetOps, EachJobAdvancesAtItsOwnPaceBesideSlowerOnes) {
  auto image = std::make_shared<std::vector<uint8_t>>(3000, 0x21);
  const auto sum = static_cast<uint32_t>(ImageSum(*image));
  // 127.0.6.1-8: a model of the 1000 ms image pause that answers at once; 127.0.6.9-16: a model of
  // the 2500 ms pause whose every reply takes 1500 ms.
  auto slow = [](uint32_t address) { return (address & 0xFF) > 8; };
  exchanger_.peer = [&](const ExchangeRequest& r) {
    Device device;
    device.fields.code = slow(r.address) ? 0xB0 : 0xB6;
    device.verify_sum = sum;
    return device(r);
  };
  exchanger_.latency_ms = [&](const ExchangeRequest& r) {
    // Requests without a reply take no time even on the slow devices. The delay therefore falls on
    // the link, the verification, the reboot and the links after it, but not on the header or the
    // image.
    return slow(r.address) && r.expect_reply ? 1500 : 0;
  };
  struct Timeline {
    std::vector<int64_t> sent;
    // Stays at -1 if the job's end is never reported, a value that the virtual time, which starts
    // at 0, cannot have.
    int64_t finished = -1;
  };
  // Runs the jobs of `addresses` side by side from time 0: each one's requests and end.
  auto run = [&](const std::vector<uint32_t>& addresses) {
    // Clock and log start afresh for each run, so that the times of a job run alone can be
    // compared directly with those of the same job among the others.
    clock_.now_ = 0;
    exchanger_.sent.clear();
    std::vector<Job> jobs;
    for (uint32_t a : addresses) jobs.push_back(MakeFirmwareJob(a, image));
    std::map<uint32_t, Timeline> out;
    RunObserver observer;
    observer.on_finished = [&](size_t j) { out[jobs[j].address].finished = clock_.now_; };
    // As many jobs may run at once as there are, so none waits for a free place and all of them
    // start at time 0.
    JobRunner(exchanger_, clock_).Run(jobs, static_cast<int>(jobs.size()), observer);
    for (const Job& j : jobs) EXPECT_FALSE(j.failed) << Ipv4Text(j.address) << ": " << j.error;
    for (const auto& s : exchanger_.sent) out[*ParseIpv4(s.address)].sent.push_back(s.at_ms);
    return out;
  };
  const Timeline fast_alone = run({Ip("127.0.6.1")}).at(Ip("127.0.6.1"));
  const Timeline slow_alone = run({Ip("127.0.6.9")}).at(Ip("127.0.6.9"));
  // Link, header, image, verify, reboot, the links after the reboot (the device stays up).
  ASSERT_EQ(fast_alone.sent.size(), 5u + LinksAfterARebootOfADeviceThatStaysUp());
  EXPECT_EQ(fast_alone.sent[2], 1000);
  // The link's reply takes 1500 ms, the header then goes out at 1500, and the image follows 2500
  // ms later, at 4000.
  EXPECT_EQ(slow_alone.sent[2], 1500 + 2500);

  std::vector<uint32_t> all;
  for (int host = 1; host <= 16; ++host) all.push_back(Ip("127.0.6.0") + host);
  const auto together = run(all);
  ASSERT_EQ(together.size(), 16u);
  for (const auto& [address, timeline] : together) {
    SCOPED_TRACE(Ipv4Text(address));
    const Timeline& alone = slow(address) ? slow_alone : fast_alone;
    // The whole list of times is compared, so a single request held up by another job's pause or
    // slow reply fails the test, as does one that is missing or extra.
    EXPECT_EQ(timeline.sent, alone.sent);
    EXPECT_EQ(timeline.finished, alone.finished);
  }
}

// After the reboot the device is asked for quickly, each attempt's connection kept short, so that
// the job ends right after the device is back; later in the window it is asked less often. A
// device never seen away (away 0 ms) counts as back only from kRelinkNotBackBeforeMs on.
TEST_F(FleetOps, TheLinkAfterARebootFollowsTheDeviceClosely) {
  auto image = std::make_shared<std::vector<uint8_t>>(1500, 0x33);
  struct Case {
    int away_ms;  // from the reboot's reply until the device takes connections again
  };
  // The four values cover a device not seen away, one back before the 1000 ms floor, one back just
  // after it, and one that returns at 4321 ms, between two polls, so that the next link finds it
  // up to one interval late.
  for (const Case& c : {Case{0}, Case{800}, Case{1100}, Case{4321}}) {
    SCOPED_TRACE(c.away_ms);
    clock_.now_ = 0;
    exchanger_.sent.clear();
    jobs_.clear();
    Device device;
    device.fields.code = 0xB6;
    device.verify_sum = static_cast<uint32_t>(ImageSum(*image));
    std::optional<int64_t> rebooted_at, back_at;
    exchanger_.peer = [&](const ExchangeRequest& r) {
      // This comes before the reboot is recognised, so the reboot request itself is still
      // answered. With away_ms 0 the return time equals the current time and nothing is ever
      // refused.
      if (back_at && clock_.now_ < *back_at) {
        return ExchangeResult{ExchangeStatus::kRefused, {}, "connection refused"};
      }
      // The length is part of the test because an image may have any value at index 4; a reboot
      // frame is exactly five bytes long.
      if (r.data.size() == 5 && r.data[4] == CMD_REBOOT) {
        rebooted_at = clock_.now_;
        back_at = clock_.now_ + c.away_ms;
      }
      return device(r);
    };
    RunOne(MakeFirmwareJob(Ip("127.0.6.1"), image));
    ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
    ASSERT_TRUE(back_at);
    // The first link goes out one poll after the reboot, so a longer absence is noticed and the
    // job may end as soon as the device is back: at 800 ms that is before the floor. An absence of
    // 0 goes unnoticed, and the floor of 1000 ms applies.
    const int64_t counts_from =
        c.away_ms > kRelinkQuickPollMs ? *back_at : *rebooted_at + kRelinkNotBackBeforeMs;
    const auto& relinked = exchanger_.sent.back();
    EXPECT_EQ(relinked.request.data, Hex("5A 35 77 A5 21 00 00"));
    EXPECT_GE(relinked.at_ms, counts_from);
    EXPECT_LE(relinked.at_ms, counts_from + kRelinkQuickPollMs);
    EXPECT_EQ(relinked.request.connect_ms, kRelinkQuickConnectMs);
  }
}

// The pause before the verification counts from when the device had the whole image, not from
// the end of the moment the image's connection is kept open after that.
TEST_F(FleetOps, ThePauseAfterTheImageCountsFromItsLastAcknowledgedByte) {
  auto image = std::make_shared<std::vector<uint8_t>>(1500, 0x44);
  Device device;
  device.fields.code = 0xB6;
  device.verify_sum = static_cast<uint32_t>(ImageSum(*image));
  exchanger_.peer = [&](const ExchangeRequest& r) {
    ExchangeResult result = device(r);
    // Tells the runner that the last byte was acknowledged this long before the exchange ended.
    // Without it the end of the exchange would be the only moment to count from.
    if (r.confirm_delivery) result.acknowledged_ms_before = kDeliveryGraceMs;
    return result;
  };
  exchanger_.latency_ms = [](const ExchangeRequest& r) {
    return r.confirm_delivery ? 20 + kDeliveryGraceMs : 0;
  };
  RunOne(MakeFirmwareJob(Ip("127.0.6.1"), image));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  const auto& sent = exchanger_.sent;
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[2].request.data, *image);
  EXPECT_EQ(sent[3].request.data, BuildVerifyImage(device.verify_sum));
  // Acknowledged 20 ms after it went out, kept open 300 ms longer, then the 2000 ms pause.
  EXPECT_EQ(sent[3].at_ms - sent[2].at_ms, 20 + 2000);
}

TEST_F(FleetOps, ADeviceThatStaysAwayIsAskedABoundedNumberOfTimes) {
  auto image = std::make_shared<std::vector<uint8_t>>(1500, 0x33);
  Device device;
  device.verify_sum = static_cast<uint32_t>(ImageSum(*image));
  // Set while the reboot request is being answered, so that request still gets its acknowledgement
  // and everything after it finds no host.
  bool rebooted = false;
  exchanger_.peer = [&](const ExchangeRequest& r) {
    if (rebooted) return ExchangeResult{ExchangeStatus::kConnectFailed, {}, "host unreachable"};
    if (r.data.size() == 5 && r.data[4] == CMD_REBOOT) rebooted = true;
    return device(r);
  };
  RunOne(MakeFirmwareJob(Ip("127.0.6.1"), image, {.relink_window_ms = 60000}));
  EXPECT_TRUE(jobs_[0].failed);
  EXPECT_EQ(jobs_[0].error, "updated and rebooted, but the device did not answer within 60 s");
  size_t quick = 0, slow = 0;
  // The first five requests are link, header, image, verification and reboot; the links that wait
  // for the device start at index 5.
  for (size_t i = 5; i < exchanger_.sent.size(); ++i) {
    const ExchangeRequest& r = exchanger_.sent[i].request;
    (r.connect_ms == kRelinkQuickConnectMs ? quick : slow) += 1;
    EXPECT_TRUE(r.connect_ms == kRelinkQuickConnectMs || r.connect_ms == 0) << r.connect_ms;
  }
  // The extra one counts the link at the boundary, where the quick phase ends. From there the rest
  // of the 60 s window is divided by the slower interval, so the number of attempts is fixed by
  // the window and does not depend on how the device fails.
  EXPECT_EQ(quick, size_t{kRelinkQuickPhaseMs / kRelinkQuickPollMs} + 1);
  EXPECT_EQ(slow, size_t{(60000 - kRelinkQuickPhaseMs) / kRelinkSlowPollMs});
}

// A device may answer its reboot's link once more before it goes down: that record still shows
// the old firmware, and only what it reports once it was seen away is the update's result.
TEST_F(FleetOps, TheOldRecordBeforeTheDeviceGoesDownIsNotTheUpdatesResult) {
  auto image = std::make_shared<std::vector<uint8_t>>(1500, 0x35);
  struct Case {
    ExchangeStatus away;  // how the device answers while it restarts
  };
  // A failed connection, a refused one and a missing reply must each count as having seen the
  // device away. If one did not, the job would go on to the floor at 1000 ms instead of ending at
  // 800.
  for (const Case& c : {Case{ExchangeStatus::kConnectFailed}, Case{ExchangeStatus::kRefused},
                        Case{ExchangeStatus::kReplyTimeout}}) {
    SCOPED_TRACE(static_cast<int>(c.away));
    clock_.now_ = 0;
    exchanger_.sent.clear();
    jobs_.clear();
    Device device;
    device.verify_sum = static_cast<uint32_t>(ImageSum(*image));
    std::optional<int64_t> rebooted_at;
    exchanger_.peer = [&](const ExchangeRequest& r) {
      if (rebooted_at) {
        const int64_t since = clock_.now_ - *rebooted_at;
        // The old record until 200 ms after the reboot's reply, away until 800 ms, then the new.
        if (since >= 200 && since < 800) return ExchangeResult{c.away, {}, "away"};
        if (since >= 800) {
          Device updated = device;
          updated.fields.fw_minor = 8;
          return updated(r);
        }
      }
      // Recorded after the check above, so the reboot request is answered as usual and the time
      // since the reboot starts at 0 with its reply.
      if (r.data.size() == 5 && r.data[4] == CMD_REBOOT) rebooted_at = clock_.now_;
      return device(r);
    };
    RunOne(MakeFirmwareJob(Ip("127.0.6.1"), image));
    ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
    ASSERT_TRUE(rebooted_at);
    EXPECT_EQ(FirmwareState(jobs_[0]), "updated");
    EXPECT_EQ(ResultLine(jobs_[0], "firmware"), "127.0.6.1  ok  firmware V01.07 -> V01.08");
    EXPECT_FALSE(SameFirmwareWarning(jobs_[0]));
    // Asked at the quick pace all along: the old record at 100 ms, away from 200 ms, back at 800.
    std::vector<int64_t> relinks;
    for (size_t i = 5; i < exchanger_.sent.size(); ++i) {
      relinks.push_back(exchanger_.sent[i].at_ms - *rebooted_at);
    }
    // Eight links, and none after 800 ms: an absence was seen, so the first record after it is
    // final even below the floor. The record at 100 ms was read but did not end the job.
    EXPECT_EQ(relinks, (std::vector<int64_t>{100, 200, 300, 400, 500, 600, 700, 800}));
  }
}

// A device that is never seen away and keeps reporting its old version: that is its record once
// it counts as back, 1 s after the reboot's reply, not the answer it gives at once.
TEST_F(FleetOps, ADeviceNeverSeenAwayIsTakenAtItsOldVersionOnlyAfterTheFloor) {
  auto image = std::make_shared<std::vector<uint8_t>>(1500, 0x36);
  Device device;
  device.verify_sum = static_cast<uint32_t>(ImageSum(*image));
  exchanger_.peer = device;
  // The device answers each link with the version it had before the update, so nothing but time
  // tells its last word from an early answer.
  RunOne(MakeFirmwareJob(Ip("127.0.6.1"), image));
  ASSERT_FALSE(jobs_[0].failed) << jobs_[0].error;
  EXPECT_EQ(FirmwareState(jobs_[0]), "version unchanged");
  // The job succeeds, but the warning points out that the version did not change. In the test
  // above, where the version moved on, there is no such warning.
  EXPECT_TRUE(SameFirmwareWarning(jobs_[0]));
  const auto& sent = exchanger_.sent;
  ASSERT_GE(sent.size(), 6u);
  ASSERT_EQ(sent[4].request.data, Hex("5A 35 77 A5 2D"));
  std::vector<int64_t> relinks;
  for (size_t i = 5; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].request.data, Hex("5A 35 77 A5 21 00 00"));
    EXPECT_EQ(sent[i].request.connect_ms, kRelinkQuickConnectMs);
    relinks.push_back(sent[i].at_ms - sent[4].at_ms);
  }
  // The list ends at 1000 because the record read at the floor is taken. The nine earlier ones
  // show the same version and are passed over, since the device might still have been about to go
  // down.
  EXPECT_EQ(relinks, (std::vector<int64_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
}

// The ten addresses cover each outcome of a probe: .2 and .9 answer properly, .5 names another
// address, .6 answers with a status other than an acknowledgement, .7 stays silent, and the rest
// refuse the connection. Just the two proper answers become devices.
TEST_F(FleetOps, ScanListsOnlyAcceptedRepliesFromTheProbedAddressSortedByAddress) {
  exchanger_.peer = [](const ExchangeRequest& r) -> ExchangeResult {
    LinkFields f;
    f.address = {static_cast<uint8_t>(r.address >> 24), static_cast<uint8_t>(r.address >> 16),
                 static_cast<uint8_t>(r.address >> 8), static_cast<uint8_t>(r.address)};
    switch (r.address & 0xFF) {
      case 2:
        return Reply(BuildLinkReply(f));
      case 5:
        f.address[3] = 99;  // reports another address
        return Reply(BuildLinkReply(f));
      case 6:
        f.status = 0x15;
        return Reply(BuildLinkReply(f));
      case 7:
        return {ExchangeStatus::kReplyTimeout, {}, "no reply"};
      case 9:
        return Reply(BuildLinkReply(f));
      default:
        return {ExchangeStatus::kRefused, {}, "connection refused"};
    }
  };
  Discovery discovery(exchanger_, nullptr, nullptr);
  ScanOptions options;
  // Without the link layer there is no sweep to narrow the range, so every address is a candidate
  // and is probed, which is why the report counts 10 of them.
  options.link_layer = false;
  options.retries = 1;
  std::vector<uint32_t> hosts;
  for (int i = 1; i <= 10; ++i) hosts.push_back(Ip("127.0.6.0") + static_cast<uint32_t>(i));
  const ScanReport report = discovery.Scan(hosts, options);
  ASSERT_EQ(report.devices.size(), 2u);
  EXPECT_EQ(Ipv4Text(report.devices[0].address), "127.0.6.2");
  EXPECT_EQ(Ipv4Text(report.devices[1].address), "127.0.6.9");
  EXPECT_EQ(report.candidates, 10u);
  // Probes are the scanner's 5 bytes; the silent and the refusing address get a second pass.
  size_t second_pass = 0;
  for (const auto& s : exchanger_.sent) {
    EXPECT_EQ(s.request.data, Hex("5A 35 77 A5 21"));
    // The comparison adds 0 or 1. With one retry, .6 and .7 are probed twice each, which makes the
    // 4 expected below.
    second_pass += s.address == "127.0.6.7" || s.address == "127.0.6.6";
  }
  EXPECT_EQ(second_pass, 4u);
  bool noted_other_address = false;
  // The answer of .5 is not dropped without a word: the address it reported appears in a note, so
  // the user can find out why the host is not listed.
  for (const auto& n : report.notes)
    noted_other_address |= n.find("127.0.6.99") != std::string::npos;
  EXPECT_TRUE(noted_other_address);
}

// A sweep handing out scripted answers, one batch per call, and recording how many probes had gone
// out by each call.
class ScriptedSweep : public NeighbourSweep {
 public:
  ScriptedSweep(testing::FakeExchanger& exchanger, std::vector<std::vector<SweepAnswer>> batches)
      : exchanger_(exchanger), batches_(std::move(batches)) {}
  std::string Method() const override { return "scripted ARP"; }
  // Keeps what it was asked for, for the test to check, and fails when start_error is set. It
  // sends nothing itself.
  bool Start(const std::vector<uint32_t>& hosts, uint32_t, int, int passes,
             std::string* error) override {
    started_with = hosts.size();
    passes_asked = passes;
    if (!start_error.empty()) *error = start_error;
    return start_error.empty();
  }
  // Adds one batch to the answers and returns whether more are left, so false can come together
  // with the final batch. With three batches the calls return true, true and false; with none the
  // first call returns false.
  bool Next(int, std::vector<SweepAnswer>* answers) override {
    // Noted before the batch is handed out, so each entry counts the probes caused by the batches
    // of the earlier calls.
    probes_at_call.push_back(exchanger_.sent.size());
    if (next_ < batches_.size()) {
      answers->insert(answers->end(), batches_[next_].begin(), batches_[next_].end());
      ++next_;
    }
    return next_ < batches_.size();
  }
  std::vector<size_t> Unchecked() const override { return unchecked; }
  std::string UncheckedReason() const override { return reason; }

  // Positions in the host list that Start was given, not addresses. The answers in the batches
  // refer to hosts in the same way.
  std::vector<size_t> unchecked;
  std::string reason;
  std::string start_error;
  size_t started_with = 0;
  int passes_asked = 0;
  std::vector<size_t> probes_at_call;

 private:
  testing::FakeExchanger& exchanger_;
  std::vector<std::vector<SweepAnswer>> batches_;
  size_t next_ = 0;
};

// The scan probes neighbours with this kind of MAC. The one below it differs in its first three
// bytes, the part that identifies the vendor, and is passed over.
constexpr MacBytes kFamilyMac{0x02, 0x5E, 0x91, 0xC3, 0x60, 0x01};
constexpr MacBytes kOtherVendorMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST_F(FleetOps, ASweepsFindsAreProbedWhileItGoesOnAndWhatItCouldNotCheckIsReported) {
  exchanger_.peer = [](const ExchangeRequest& r) -> ExchangeResult {
    LinkFields f;
    f.address = {static_cast<uint8_t>(r.address >> 24), static_cast<uint8_t>(r.address >> 16),
                 static_cast<uint8_t>(r.address >> 8), static_cast<uint8_t>(r.address)};
    return Reply(BuildLinkReply(f));
  };
  std::vector<uint32_t> hosts;
  for (uint32_t i = 1; i <= 4094; ++i) hosts.push_back(Ip("10.99.0.0") + i);
  // Two finds at first, then one of the family and one of another vendor.
  ScriptedSweep sweep(
      exchanger_,
      {{{239, kFamilyMac}, {480, kFamilyMac}}, {{3852, kFamilyMac}, {1000, kOtherVendorMac}}, {}});
  for (size_t i = 4000; i < 4012; ++i) sweep.unchecked.push_back(i);
  sweep.reason = "neighbour table full";
  Discovery discovery(exchanger_, &sweep);
  ScanOptions options;
  options.retries = 1;
  const ScanReport report = discovery.Scan(hosts, options);

  EXPECT_EQ(sweep.started_with, hosts.size());
  // One retry means two passes for the sweep, the first and one more.
  EXPECT_EQ(sweep.passes_asked, 2);
  // The first finds were probed before the sweep was asked again.
  ASSERT_EQ(sweep.probes_at_call.size(), 3u);
  EXPECT_EQ(sweep.probes_at_call[0], 0u);
  EXPECT_EQ(sweep.probes_at_call[1], 2u);
  // The second batch held two neighbours but added a single probe, because the other vendor's
  // device is not asked. It still counts as resolved, which is why the report has 4 resolved and 3
  // candidates.
  EXPECT_EQ(sweep.probes_at_call[2], 3u);
  ASSERT_EQ(report.devices.size(), 3u);
  EXPECT_EQ(Ipv4Text(report.devices[0].address), "10.99.0.240");
  EXPECT_EQ(Ipv4Text(report.devices[1].address), "10.99.1.225");
  EXPECT_EQ(Ipv4Text(report.devices[2].address), "10.99.15.13");
  EXPECT_EQ(report.resolved, 4u);
  EXPECT_EQ(report.candidates, 3u);
  ASSERT_EQ(report.unchecked.size(), 12u);
  EXPECT_EQ(Ipv4Text(report.unchecked.front()), "10.99.15.161");
  EXPECT_FALSE(report.complete());
  EXPECT_EQ(UncheckedText(report), "12 addresses could not be checked: neighbour table full");
  EXPECT_EQ(ScanSummary(report, 812, true),
            "3 devices among 4094 addresses in 812 ms (neighbours by scripted ARP)");
}

// When the sweep fails to start, the scan does not fall back to probing each address. It sends
// nothing and reports both addresses as unchecked with the sweep's own error, so an empty list is
// not mistaken for an empty network.
TEST_F(FleetOps, ASweepThatCannotStartLeavesEveryAddressUnchecked) {
  ScriptedSweep sweep(exchanger_, {});
  sweep.start_error = "cannot open a raw link-layer socket: Operation not permitted";
  Discovery discovery(exchanger_, &sweep);
  const std::vector<uint32_t> hosts{Ip("10.99.0.1"), Ip("10.99.0.2")};
  const ScanReport report = discovery.Scan(hosts, ScanOptions{});
  EXPECT_TRUE(report.devices.empty());
  EXPECT_TRUE(exchanger_.sent.empty());
  EXPECT_EQ(UncheckedText(report),
            "2 addresses could not be checked: cannot open a raw link-layer socket: Operation not "
            "permitted");
}

// The last argument says whether the link layer was used. If it was not, the summary says that
// every address was probed; if it was, the method is added in brackets when there is one. Counts
// of one take the singular, both for devices and for unchecked addresses.
TEST(FleetOutput, TheScanSummaryNamesHowNeighboursWereFound) {
  ScanReport report;
  report.hosts = 254;
  report.devices.resize(1);
  EXPECT_EQ(ScanSummary(report, 40, false),
            "1 device among 254 addresses in 40 ms (no link layer: probed every address)");
  EXPECT_EQ(ScanSummary(report, 40, true), "1 device among 254 addresses in 40 ms");
  report.method = "raw ARP on eth0";
  EXPECT_EQ(ScanSummary(report, 40, true),
            "1 device among 254 addresses in 40 ms (neighbours by raw ARP on eth0)");
  EXPECT_EQ(UncheckedText(report), "");
  report.unchecked = {1};
  report.unchecked_reason = "send failed: Network is down";
  EXPECT_EQ(UncheckedText(report), "1 address could not be checked: send failed: Network is down");
}

// Both keys are put into the record on purpose, then each form of output is searched for them. A
// new output format that prints a device belongs in the list at the end of this test.
TEST(FleetOutput, RecordsCarryTheFieldsAndNeverAKey) {
  LinkFields f;
  f.ap_key_type = 2;
  f.ap_key = "apsecret1";
  f.sta_key = "stasecret9";
  f.location = "Hall\x1B[2J\x81";  // an escape sequence and a C1 control from the device
  const DeviceInfo info = ParseLinkReply(BuildLinkReply(f));
  const nlohmann::json j = DeviceJson(Ip("127.0.6.1"), info, true);
  for (const char* key :
       {"address", "mac", "model", "model_code", "firmware", "location", "rssi_dbm", "ap_ssid",
        "ap_key_type", "sta_ssid", "sta_key_type", "wifi_mode", "modbus_port", "static_ip",
        "static_mask", "static_gateway"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["firmware"], "V01.07");
  EXPECT_EQ(j["rssi_dbm"], -60);
  EXPECT_EQ(j["model_code"], 0xB0);
  EXPECT_EQ(j["ap_key_type"], "wpa");
  // The escape byte and the byte 0x81 each become a question mark, while the printable "[2J"
  // stays. Without the escape in front, a terminal shows those characters instead of clearing the
  // screen.
  EXPECT_EQ(j["location"], "Hall?[2J?");
  const std::vector<FoundDevice> devices{{Ip("127.0.6.1"), info}};
  for (const std::string& text : {j.dump(), DeviceTable(devices), DeviceCsv(devices, true),
                                  DeviceDetails(Ip("127.0.6.1"), info)}) {
    EXPECT_EQ(text.find("apsecret1"), std::string::npos) << text;
    EXPECT_EQ(text.find("stasecret9"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
  }
}

// A field is put in quotes when it contains a comma, a quote or a line break, and quotes inside it
// are doubled. The line break itself is kept, as a quoted field may span lines, and plain text
// with a space stays unquoted.
TEST(FleetOutput, CsvQuotesWhatNeedsQuoting) {
  EXPECT_EQ(CsvField("Hall A"), "Hall A");
  EXPECT_EQ(CsvField("Hall, \"A\""), "\"Hall, \"\"A\"\"\"");
  EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
}

}  // namespace
}  // namespace kvr::fleet
