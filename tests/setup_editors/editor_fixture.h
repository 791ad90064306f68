#pragma once
// A setup page's editors over fakes: scripted peers on virtual time, a recorded window, scripted
// boxes and a log in memory. Every blocking pause is recorded with what had happened before it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "runtime/form1_controls.h"
#include "runtime/session_state.h"
#include "setup_page/setup_context.h"
#include "setup_page/setup_editors.h"
#include "setup_page/setup_exchange.h"
#include "setup_page/setup_page_state.h"
#include "tests/support/fake_form_view.h"
#include "tests/support/fake_tcp_client.h"
#include "tests/support/memory_log.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/virtual_event_loop.h"

namespace kvr::testing {

// The defaulted comparison lets a test check a whole pause at once, for example {1500, 1, true,
// "Transfer Length => 3"}.
struct RecordedSleep {
  int ms = 0;
  size_t connections = 0;  // connections made before the pause
  bool transfer_held = false;
  std::string status;  // panel 0 of StatusBar2 at the pause
  bool operator==(const RecordedSleep&) const = default;
};

class RecordingLoop : public VirtualEventLoop {
 public:
  void SleepMs(int ms) override {
    RecordedSleep s;
    s.ms = ms;
    if (tcp) s.connections = tcp->connections.size();
    if (state) s.transfer_held = state->TransferInProgress;
    if (view) s.status = view->PanelText(form1::kStatusBar2, 0);
    sleeps.push_back(s);
    VirtualEventLoop::SleepMs(ms);
  }
  std::vector<int> SleepDurations() const {
    std::vector<int> out;
    for (const auto& s : sleeps) out.push_back(s.ms);
    return out;
  }
  const FakeTcpClient* tcp = nullptr;
  const SetupPageState* state = nullptr;
  const FakeFormView* view = nullptr;
  std::vector<RecordedSleep> sleeps;
};

// Keeps every text panel 0 of StatusBar2 showed, in order.
class RecordingView : public FakeFormView {
 public:
  void SetPanelText(std::string_view bar, int panel, std::string_view text) override {
    if (bar == form1::kStatusBar2 && panel == 0) status_history.emplace_back(text);
    FakeFormView::SetPanelText(bar, panel, text);
  }
  std::vector<std::string> status_history;
};

inline constexpr const char* kDeviceIp = "127.0.4.1";

class EditorFixture : public ::testing::Test {
 protected:
  EditorFixture() {
    session.TargetIp = kDeviceIp;
    state.DeviceReachable = true;
    loop.tcp = &tcp;
    loop.state = &state;
    loop.view = &view;
    view.AddRadioGroup({form1::kApOpenRadio, form1::kApWpaRadio});
    view.AddRadioGroup(
        {form1::kStationOpenRadio, form1::kStationWepRadio, form1::kStationWpaRadio});
    view.AddRadioGroup({form1::kApModeRadio, form1::kStationModeRadio});
    view.SetChecked(form1::kApOpenRadio, true);
    view.SetChecked(form1::kStationWpaRadio, true);
    view.SetChecked(form1::kStationModeRadio, true);
    dialogs.default_answer = Answer::kYes;
  }

  // A configuration file write: the header's connection and the data connection.
  void ScriptFileWrite() {
    tcp.ScriptSink();
    tcp.ScriptSink();
  }
  // An acknowledged status reply to `command`.
  void ScriptStatusReply(uint8_t command) {
    // The same four opening bytes that ExpectHeader requires of sent frames, then the echoed
    // command and the status.
    tcp.ScriptReply({0x5A, 0x35, 0x77, 0xA5, command, STATUS_ACK});
  }

  const std::vector<uint8_t>& Written(size_t connection) const {
    // An index past the last connection makes at() throw, so a connection that was never made
    // fails the test instead of reading stray memory.
    return tcp.connections.at(connection).written;
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& b : dialogs.shown) out.push_back(b.title);
    return out;
  }
  bool LogMentions(const std::string& text) const {
    for (const auto& line : log.lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declaration order is construction order and matters here: tcp is built from loop, exchange
  // from the members above it, ctx from exchange as well, and editors from ctx. Moving one ahead
  // of what it is built from would hand out an object not yet constructed.
  SessionState session;
  SetupPageState state;
  RecordingLoop loop;
  FakeTcpClient tcp{loop};
  ScriptedDialogs dialogs;
  RecordingView view;
  MemoryLog log;
  SetupExchange exchange{session, state, loop, tcp, dialogs, view, log};
  SetupContext ctx{session, state, loop, tcp, dialogs, view, log, exchange};
  SetupEditors editors{ctx};
};

// The fields of a file header or delete frame, read independently of the builders.
struct HeaderFields {
  size_t size = 0;
  std::vector<uint8_t> magic;
  uint8_t command = 0;
  uint32_t length = 0;
  uint32_t checksum = 0;
  std::string path;
  bool rest_zero = true;  // bytes 13-15 and everything after the path
};

// Layout: bytes 0-3 magic, 4 command, 5-8 length, 9-12 checksum, 13-15 zero, 16 path length, path
// from 17. Both numbers are big-endian, so 00 00 01 FF reads as 0x1FF. A frame under 17 bytes
// returns with only its size filled in.
inline HeaderFields ReadHeader(const std::vector<uint8_t>& f) {
  HeaderFields h;
  h.size = f.size();
  if (f.size() < 17) return h;
  h.magic.assign(f.begin(), f.begin() + 4);
  h.command = f[4];
  h.length = uint32_t{f[5]} << 24 | uint32_t{f[6]} << 16 | uint32_t{f[7]} << 8 | f[8];
  h.checksum = uint32_t{f[9]} << 24 | uint32_t{f[10]} << 16 | uint32_t{f[11]} << 8 | f[12];
  const size_t n = f[16];
  // The second condition stops at the end of the frame when the length byte promises more path
  // than there is.
  for (size_t i = 0; i < n && 17 + i < f.size(); ++i)
    h.path.push_back(static_cast<char>(f[17 + i]));
  h.rest_zero = f[13] == 0 && f[14] == 0 && f[15] == 0;
  // Covers the padding: in a 60-byte frame with a 19-byte path, these are bytes 36 to 59.
  for (size_t i = 17 + n; i < f.size(); ++i) h.rest_zero &= f[i] == 0;
  return h;
}

inline void ExpectHeader(const std::vector<uint8_t>& frame, uint8_t command,
                         const std::string& path, uint32_t length, uint32_t checksum,
                         size_t frame_length) {
  // The checks do not stop at the first mismatch, so one run reports every field that differs.
  const HeaderFields h = ReadHeader(frame);
  EXPECT_EQ(h.size, frame_length);
  EXPECT_EQ(h.magic, (std::vector<uint8_t>{0x5A, 0x35, 0x77, 0xA5}));
  EXPECT_EQ(h.command, command);
  EXPECT_EQ(h.length, length);
  EXPECT_EQ(h.checksum, checksum);
  EXPECT_EQ(h.path, path);
  EXPECT_TRUE(h.rest_zero);
}

inline void ExpectDelete(const std::vector<uint8_t>& frame, const std::string& path) {
  const HeaderFields h = ReadHeader(frame);
  EXPECT_EQ(h.size, 40u);
  EXPECT_EQ(h.command, 0x5D);
  EXPECT_EQ(h.path, path);
}

inline std::vector<uint8_t> BytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

}  // namespace kvr::testing
