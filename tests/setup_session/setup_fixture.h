#pragma once
// A setup page on fakes and virtual time, and the device replies it is fed.

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "runtime/form1_controls.h"
#include "runtime/network_probe.h"
#include "runtime/session_state.h"
#include "setup_page/reply_decoder.h"
#include "setup_page/setup_context.h"
#include "setup_page/setup_exchange.h"
#include "setup_page/setup_page.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/fake_tcp_client.h"
#include "tests/support/memory_log.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/virtual_event_loop.h"

namespace kvr::testing {

// Answers ARP from a queue (then from `fallback`) and records every question.
class FakeArp : public ArpResolver {
 public:
  MacBytes Resolve(uint32_t destination, uint32_t source) override {
    calls.push_back({destination, source});
    if (answers.empty()) return fallback;
    MacBytes mac = answers.front();
    answers.pop_front();
    return mac;
  }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& destinations, uint32_t source,
                                   int) override {
    std::vector<MacBytes> out;
    for (uint32_t d : destinations) out.push_back(Resolve(d, source));
    return out;
  }
  bool EntryUnconfirmed(uint32_t destination) override {
    entry_checks.push_back(destination);
    return stale;
  }
  std::deque<MacBytes> answers;
  MacBytes fallback = kMacNotFound;
  // The entry the table keeps is stale (kept without a recent confirmation).
  bool stale = false;
  std::vector<uint32_t> entry_checks;
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

inline constexpr MacBytes kFamilyMac{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10};

// The fields of a link reply; defaults describe a kVR-M410 at 192.168.1.16.
struct LinkFields {
  uint8_t status = STATUS_ACK;
  uint8_t type = 0xB0;
  std::array<uint8_t, 4> address{192, 168, 1, 16};  // first octet first
  std::array<uint8_t, 6> mac{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10};
  uint8_t fw_major = 0x01, fw_minor = 0x07;
  std::string location = "Lab 3";
  std::string ap_ssid = "kVR-AP";
  uint8_t ap_key_type = 1;
  std::string ap_key = "apsecret1";
  std::string sta_ssid = "HomeNet";
  uint8_t sta_key_type = 2;
  std::string sta_key = "stasecret1";
  uint8_t wifi_mode = 0;
  uint16_t modbus_port = 502;
  bool static_ip = true;
  std::array<uint8_t, 4> ip{192, 168, 1, 50}, mask{255, 255, 0, 0}, gateway{192, 168, 1, 1};
  // Read as one signed 16-bit number, high byte first, 0xFFC4 is -60.
  uint8_t rssi_hi = 0xFF, rssi_lo = 0xC4;
};

inline Bytes LinkReplyBytes(const LinkFields& f) {
  // The zero fill ends each text that is shorter than its field and covers the offsets not written
  // below.
  Bytes r(196, 0);
  std::copy(FrameMagic.begin(), FrameMagic.end(), r.begin());
  r[4] = CMD_LINK;
  r[5] = f.status;
  r[6] = f.type;
  for (size_t i = 0; i < 4; ++i) r[7 + i] = f.address[3 - i];  // least significant octet first
  std::copy(f.mac.begin(), f.mac.end(), r.begin() + 11);
  r[24] = f.fw_major;
  r[25] = f.fw_minor;
  // Copies without a terminator or a length check, so a text must fit before the next field: 40
  // bytes for the location (40 to 79), 15 for the access point key (113 to 127).
  auto put = [&r](size_t at, const std::string& s) {
    std::copy(s.begin(), s.end(), r.begin() + at);
  };
  put(40, f.location);
  put(80, f.ap_ssid);
  r[112] = f.ap_key_type;
  put(113, f.ap_key);
  put(128, f.sta_ssid);
  r[160] = f.sta_key_type;
  put(161, f.sta_key);
  r[176] = f.wifi_mode;
  // High byte first: 502 is 0x01F6, sent as 0x01 and then 0xF6.
  r[179] = static_cast<uint8_t>(f.modbus_port >> 8);
  r[180] = static_cast<uint8_t>(f.modbus_port & 0xFF);
  r[181] = f.static_ip ? 1 : 0;
  // Unlike the address at offset 7, these three go out first octet first.
  std::copy(f.ip.begin(), f.ip.end(), r.begin() + 182);
  std::copy(f.mask.begin(), f.mask.end(), r.begin() + 186);
  std::copy(f.gateway.begin(), f.gateway.end(), r.begin() + 190);
  r[194] = f.rssi_hi;
  r[195] = f.rssi_lo;
  return r;
}

inline Bytes LinkReplyBytes() {
  return LinkReplyBytes(LinkFields{});
}

// A status reply: magic, echoed command, status.
inline Bytes StatusReplyBytes(uint8_t command, uint8_t status = STATUS_ACK) {
  return {0x5A, 0x35, 0x77, 0xA5, command, status};
}

inline Bytes VerifyReplyBytes(uint32_t checksum, uint8_t command = CMD_VERIFY_IMAGE,
                              uint8_t status = STATUS_ACK) {
  Bytes r = StatusReplyBytes(command, status);
  // Keeps the six status bytes and adds four for the checksum, which starts at offset 6.
  r.resize(10);
  PutBigEndian32(r.data() + 6, checksum);
  return r;
}

class SetupPageTest : public ::testing::Test {
 protected:
  SetupPageTest() {
    session.LocalIp = "192.168.1.5";
    session.SelectedDeviceIp = "192.168.1.16";
    view.AddRadioGroup({form1::kApOpenRadio, form1::kApWpaRadio});
    view.AddRadioGroup(
        {form1::kStationOpenRadio, form1::kStationWepRadio, form1::kStationWpaRadio});
    view.AddRadioGroup({form1::kApModeRadio, form1::kStationModeRadio});
    page.FormCreate();
  }

  // Shows the page and lets its first link (100 ms after activation) run to its end.
  void OpenPage(int run_ms = 1000) {
    page.FormActivate();
    loop.RunFor(run_ms);
  }
  // Opens the page on a device that answers the first link with `reply`.
  void OpenLinked(const Bytes& reply = LinkReplyBytes()) {
    // Queued before the page is activated, because the link runs inside OpenPage.
    tcp.ScriptReply(reply);
    OpenPage();
  }

  size_t Connections() const { return tcp.connections.size(); }
  // `at` throws on a connection that was not made, so a wrong index fails the test instead of
  // reading past the end.
  const Bytes& Written(size_t i) const { return tcp.connections.at(i).written; }
  std::string Panel(std::string_view bar, int panel) const { return view.PanelText(bar, panel); }
  bool Logged(const std::string& line) const {
    for (const auto& l : log.lines) {
      if (l == line) return true;
    }
    return false;
  }
  SetupPageState& state() { return page.state(); }

  // Members are built in this order: the loop before the client that takes it, and the page last
  // because it is given all the others.
  VirtualEventLoop loop;
  FakeTcpClient tcp{loop};
  ScriptedDialogs dialogs;
  FakeFormView view;
  MemoryLog log;
  FakeArp arp;
  SessionState session;
  SetupPage page{session, {loop, tcp, dialogs, view, log, arp}};
};

// The exchange and the decoder on their own, for a device at 192.168.1.16 that is reachable.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() {
    session.TargetIp = "192.168.1.16";
    state.DeviceReachable = true;
    exchange.SetReplyHandler([this](ByteView reply) {
      // Stored before decoding, so the raw bytes are on record whatever the decoder does with
      // them.
      decoded.emplace_back(reply.begin(), reply.end());
      DecodeSetupReply(ctx, reply);
    });
    // Notes the request but starts no link, so a test can check the interval without a second
    // connection.
    exchange.SetRelinkScheduler([this](int ms) { relinks.push_back({loop.NowMs(), ms}); });
  }

  // A peer that accepts the connection and never answers.
  void ScriptSilent() { tcp.Script(FakePeer{}); }

  VirtualEventLoop loop;
  FakeTcpClient tcp{loop};
  ScriptedDialogs dialogs;
  FakeFormView view;
  MemoryLog log;
  SessionState session;
  SetupPageState state;
  SetupExchange exchange{session, state, loop, tcp, dialogs, view, log};
  SetupContext ctx{session, state, loop, tcp, dialogs, view, log, exchange};
  std::vector<Bytes> decoded;
  std::vector<std::pair<int64_t, int>> relinks;  // (when, interval)
};

}  // namespace kvr::testing
