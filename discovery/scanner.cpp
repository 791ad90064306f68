#include "discovery/scanner.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "discovery/scan_arp_check.h"
#include "discovery/scanner_texts.h"
#include "protocol/frame.h"
#include "protocol/link_reply.h"
#include "protocol/model_table.h"
#include "protocol/operations.h"
#include "protocol/text.h"
#include "protocol/validators.h"
#include "runtime/form3_controls.h"

namespace kvr {

namespace t = scanner_text;

namespace {

constexpr int kConnectTimeoutMs = 4000;
constexpr int kReadTimeoutMs = 10;  // the scanner's client waits only briefly for the reply's tail
constexpr size_t kBufferSize = 1024;
constexpr size_t kClearedReplyBytes = 250;

constexpr int kStepTimerMs = 500;
constexpr int kUdpEnableMs = 1000;
constexpr uint32_t kStepDelayTicks = 2;

// Ping phase: every host at once, two echoes each; then the whole range resolved in one go so
// that the walk reads a neighbour table that is already settled.
constexpr int kPingCount = 2;
constexpr int kPingGapMs = 100;
constexpr int kPingTimeoutMs = 500;
constexpr int kResolveAllTimeoutMs = 3000;
constexpr uint8_t kLargePingOsCode = 62;
constexpr int kLargePingSize = 1024;
constexpr int kSmallPingSize = 32;

// Host numbers beyond 254 are the broadcast address or leave the octet.
constexpr int64_t kLastHostLimit = 254;
// A device that keeps refusing outside a scan is asked again at most this often in a row.
constexpr int kMaxConsecutiveRefusals = 3;

constexpr int kGridColumns = 4;
constexpr int kGridRows = 33;
constexpr size_t kListedRows = 255;
constexpr size_t kLocationPadWidth = 20;

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kBlack{0, 0, 0};

std::string Str(std::string_view s) {
  return std::string(s);
}

}  // namespace

struct Scanner::Impl {
  // The walk only advances in the walking phase, so nothing scheduled during the ping phase can
  // step the walk before it has begun.
  enum class Phase { kIdle, kPinging, kWalking };
  enum class Exchange { kDropped, kNoReply, kFailed, kReplied };
  enum class Listing { kNew, kRepeat, kReplace };

  // Row `i + 1` of the list as the scanner wrote it; the grid shows these and nothing else. The
  // first DeviceCount rows are the listed devices.
  struct Row {
    std::string address;
    std::string model;
    std::string location;  // as shown: 8-bit text padded to kLocationPadWidth, then UTF-8
    bool setup = false;    // the "Setup" cell
    std::string mac;       // from the link reply
    std::string firmware;
  };

  Impl(SessionState& s, ScannerPorts p) : session(s), ports(std::move(p)) {
    ports.tcp.SetConnectedHandler([this] { connection_open_ = true; });
    ports.tcp.SetDisconnectedHandler([this] { connection_open_ = false; });
    timer1_ = ports.loop.CreateTimer();
    timer1_->SetInterval(kStepTimerMs);
    timer1_->SetCallback([this] { Timer1Timer(); });
    timer1_->Start();
    timer2_ = ports.loop.CreateTimer();
    timer2_->SetInterval(kUdpEnableMs);
    timer2_->SetCallback([this] { Timer2Timer(); });
  }

  ~Impl() {
    ports.tcp.SetConnectedHandler({});
    ports.tcp.SetDisconnectedHandler({});
  }

  void Log(std::string_view line) { ports.log.Append(line); }

  bool Running() const { return phase_ != Phase::kIdle; }

  // ---- window life cycle

  void FormCreate() {
    scan_pending_command_ = 0;
    scan_step_pending_ = false;
    scan_step_ticks_ = 0;
    ResetDeviceList();
    phase_ = Phase::kIdle;
  }

  void FormActivate() {
    timer2_->SetInterval(kUdpEnableMs);
    timer2_->Start();
  }

  void Timer2Timer() {
    timer2_->Stop();
    Log(t::kUdpEnable);
  }

  void ResetDeviceList() {
    // The list behind the grid goes with it: a click that is then refused (a bad range, no local
    // address) must not leave devices counted, exported or linked against rows the user sees
    // empty.
    std::fill(rows_.begin(), rows_.end(), Row{});
    device_count_ = 0;
    auto& view = ports.view;
    for (int row = 0; row < view.RowCount(form3::kDeviceGrid); ++row) {
      for (int col = 0; col < kGridColumns; ++col) view.SetCell(form3::kDeviceGrid, col, row, "");
    }
    // A grid that grew for a long list starts over at its designed size.
    if (view.RowCount(form3::kDeviceGrid) != kGridRows)
      view.SetRowCount(form3::kDeviceGrid, kGridRows);
    view.SetCell(form3::kDeviceGrid, 0, 0, t::kHeaderAddress);
    view.SetCell(form3::kDeviceGrid, 1, 0, t::kHeaderType);
    view.SetCell(form3::kDeviceGrid, 2, 0, t::kHeaderLocation);
    view.SetCell(form3::kDeviceGrid, 3, 0, t::kHeaderSetup);
  }

  // ---- scan driver

  void SpeedButton25Click() {
    // A second scan would share ProbeIp, the step state and the client with the first one and
    // corrupt its walk; the running scan finishes on its own.
    if (Running() || connection_open_) {
      Log(t::kScanBusy);
      return;
    }
    ResetDeviceList();

    auto& view = ports.view;
    const std::string first_text = view.Text(form3::kFirstHostEdit);
    const auto first = StrToInt(first_text);
    if (!first) {
      ports.dialogs.ShowError(NotAnIntegerMessage(first_text));
      return;
    }
    const std::string last_text = view.Text(form3::kLastHostEdit);
    const auto last = StrToInt(last_text);
    if (!last) {
      ports.dialogs.ShowError(NotAnIntegerMessage(last_text));
      return;
    }
    if (*first < 1 || *last > kLastHostLimit || *first >= *last) {
      Log(t::kRangeError);
      ports.dialogs.MessageBox(Str(t::kRangeError), Str(t::kScanTitle), Buttons::kOk, Icon::kError);
      return;
    }
    if (!session.LocalIpValid) {
      Log(t::kIpSettingError);
      ports.dialogs.MessageBox(Str(t::kIpSettingError), Str(t::kScanTitle), Buttons::kOk,
                               Icon::kError);
      return;
    }
    scan_host_ = static_cast<uint32_t>(*first);
    scan_first_host_ = scan_host_;
    scan_last_host_ = static_cast<uint32_t>(*last);

    phase_ = Phase::kPinging;
    scan_step_pending_ = false;
    scan_step_ticks_ = 0;
    Log(Str(t::kStartScan) + std::to_string(scan_host_));
    view.SetPanelText(form3::kStatusBar2, 0, t::kPingBeforeScan);

    PingSweep(scan_host_, scan_last_host_);

    view.SetPanelText(form3::kStatusBar2, 0, t::kScanning);
    phase_ = Phase::kWalking;
    ScanStep();
  }

  std::string HostAddress(uint32_t host) const {
    return session.SubnetPrefix + std::to_string(host);
  }

  void PingSweep(uint32_t first, uint32_t last) {
    const int packet_size =
        session.OsVersionCode == kLargePingOsCode ? kLargePingSize : kSmallPingSize;
    std::vector<uint32_t> to_ping;
    std::vector<uint32_t> to_resolve;
    for (uint32_t host = first; host <= last; ++host) {
      const std::string address = HostAddress(host);
      ports.view.SetSimpleText(form3::kStatusBar1,
                               Str(t::kPingPrefix) + address + Str(t::kPingSuffix));
      const auto ip = ParseIpv4(address);
      if (!ip) continue;
      to_ping.push_back(*ip);
      // The walk never checks the local address, so it need not be resolved.
      if (address != session.LocalIp) to_resolve.push_back(*ip);
    }
    if (!to_ping.empty()) {
      ports.icmp.PingAll(to_ping, packet_size, kPingCount, kPingGapMs, kPingTimeoutMs);
    }
    if (!to_resolve.empty()) {
      ports.arp.ResolveAll(to_resolve, 0, kResolveAllTimeoutMs);
      const std::string how = ports.arp.ResolveAllMethod();
      if (!how.empty()) Log(Str(t::kNeighboursBy) + how);
    }
  }

  void ScanStep() {
    auto& view = ports.view;
    for (;;) {
      view.Repaint();
      for (;;) {
        if (scan_host_ > scan_last_host_) {
          phase_ = Phase::kIdle;
          scan_step_pending_ = false;
          Log(t::kScanCompleteLog);
          const uint32_t total = scan_last_host_ - scan_first_host_ + 1;
          view.SetPanelText(form3::kStatusBar2, 1, ScanProgressText(total, total));
          view.SetSimpleText(form3::kStatusBar1, "");
          view.SetPanelText(form3::kStatusBar2, 0, t::kScanComplete);
          return;
        }
        probe_ip_ = HostAddress(scan_host_);
        if (probe_ip_ != session.LocalIp) break;
        ++scan_host_;
      }
      view.SetPanelText(form3::kStatusBar2, 1,
                        ScanProgressText(scan_host_ - scan_first_host_ + 1,
                                         scan_last_host_ - scan_first_host_ + 1));
      const std::string scan_line = Str(t::kScanIp) + probe_ip_;
      Log(scan_line);
      view.SetSimpleText(form3::kStatusBar1, scan_line);

      if (ScanArpCheck(ports.arp, ports.log, probe_ip_)) {
        Log(t::kMacCheckPass);
        SendProbe(CMD_LINK, /*resend=*/false);
        // A probe that ended without a reply that moves the walk (refused, silent, garbage)
        // must not leave the scan waiting for good: walk on at the usual step pace.
        if (phase_ == Phase::kWalking && !scan_step_pending_) {
          Log(Str(t::kProbeOf) + probe_ip_ + Str(t::kNoReplyNextHost));
          ScheduleStep();
        }
        return;
      }
      Log(Str(t::kMacOf) + probe_ip_ + Str(t::kNotKvr));
      ++scan_host_;
    }
  }

  void ScheduleStep() {
    if (phase_ != Phase::kWalking) return;
    scan_step_pending_ = true;
    scan_step_ticks_ = 0;
    scan_step_delay_ = kStepDelayTicks;
  }

  void Timer1Timer() {
    if (!scan_step_pending_) return;
    ++scan_step_ticks_;
    if (scan_step_ticks_ < scan_step_delay_) return;
    // A step that falls due while the client is busy (a "Target Link" probe) waits for the next
    // tick instead of having its own probe dropped.
    if (connection_open_) return;
    scan_step_pending_ = false;
    scan_step_ticks_ = 0;
    if (phase_ != Phase::kWalking) return;
    ++scan_host_;
    ScanStep();
  }

  // ---- probes

  void SendProbe(uint8_t command, bool resend) {
    // A probe asked for while another exchange holds the client is dropped whole, so the reply in
    // flight is still read under its own command and address.
    if (connection_open_) return;
    if (!resend) consecutive_refusals_ = 0;
    probe_awaited_ = true;
    scan_pending_command_ = command;
    request_[4] = command;
    if (ScanExchange(kProbeFrameLength) == Exchange::kFailed) return;
    Log(command == CMD_LINK ? t::kSendLink : t::kSendLocator);
  }

  void ResendProbe() {
    if (scan_pending_command_ == CMD_LOCATE) {
      SendProbe(CMD_LOCATE, /*resend=*/true);
    } else if (scan_pending_command_ == CMD_LINK) {
      SendProbe(CMD_LINK, /*resend=*/true);
    }
  }

  // A reply that the device did not accept, outside a scan: ask again, but not for ever.
  void ResendAfterRefusal() {
    if (scan_pending_command_ == 0) return;
    if (++consecutive_refusals_ >= kMaxConsecutiveRefusals) {
      consecutive_refusals_ = 0;
      scan_pending_command_ = 0;
      Log(Str(t::kGaveUpPrefix) + probe_ip_);
      ports.view.SetPanelText(form3::kStatusBar1, 0, t::kProbeGaveUp);
      return;
    }
    ResendProbe();
  }

  void CloseConnection() {
    ports.tcp.Disconnect();
    connection_open_ = false;
  }

  Exchange ScanExchange(size_t length) {
    if (connection_open_) return Exchange::kDropped;
    const std::string host = probe_ip_;
    // Held for the connection: no other program of ours is between a file header and its data.
    std::unique_ptr<SharedDeviceLock> device_lock;
    if (ports.device_locks) {
      const auto address = ParseIpv4(host);
      if (address) device_lock = ports.device_locks->TryLock(*address, nullptr);
      if (!device_lock) return Exchange::kDropped;
    }
    std::fill(reply_.begin(), reply_.begin() + kClearedReplyBytes, uint8_t{0});

    connection_open_ = true;
    std::string error;
    if (!ports.tcp.Connect(host, DevicePort, kConnectTimeoutMs, &error)) {
      if (ports.tcp.IsConnected()) {
        ports.tcp.ClearInput();
        ports.tcp.Disconnect();
      }
      device_lock.reset();  // the device is not kept from the others while the box is open
      // The client stays reserved while the box is open, so nothing nested starts an exchange.
      ports.dialogs.MessageBox(error, Str(t::kConnectErrorTitle), Buttons::kOk, Icon::kNone);
      connection_open_ = false;
      return Exchange::kNoReply;
    }

    std::copy(FrameMagic.begin(), FrameMagic.end(), request_.begin());
    if (!ports.tcp.Write(request_.data(), length, &error)) {
      CloseConnection();
      ports.dialogs.ShowError(error);
      return Exchange::kFailed;
    }

    bool arrived = false;
    for (int poll = 0; poll < kReplyPolls; ++poll) {
      if (!ports.tcp.InputBufferIsEmpty()) {
        arrived = true;
        break;
      }
      ports.tcp.CheckForDataOnSource(kReplyPollMs);
    }
    if (!arrived) {
      Log(t::kWaitRxTimeout);
      ports.tcp.ClearInput();
      CloseConnection();
      return Exchange::kNoReply;
    }

    std::vector<uint8_t> bytes;
    if (!ports.tcp.ReadAvailable(kReadTimeoutMs, &bytes, &error)) {
      CloseConnection();
      ports.dialogs.ShowError(error);
      return Exchange::kFailed;
    }
    // No reader looks past the location text; the rest of an oversize reply is dropped.
    const size_t n = std::min(bytes.size(), kBufferSize);
    std::copy_n(bytes.begin(), n, reply_.begin());
    CloseConnection();
    Log(Str(t::kRxSize) + std::to_string(bytes.size()));
    if (n == 0) return Exchange::kNoReply;
    HandleProbeReply(static_cast<uint32_t>(n));
    return Exchange::kReplied;
  }

  // ---- replies and the list

  void HandleProbeReply(uint32_t n) {
    if (!probe_awaited_ || n == 0) return;
    probe_awaited_ = false;
    Log(Str(t::kRxLen) + std::to_string(n));
    const ByteView reply(reply_.data(), n);
    if (!HasFrameMagic(reply)) {
      Log(t::kInvalidHeader);
      return;
    }
    const uint8_t command = reply_[4];
    const bool accepted = reply_[5] == STATUS_ACK;

    if (command == CMD_LOCATE) {
      if (accepted) {
        scan_pending_command_ = 0;
        consecutive_refusals_ = 0;
        ports.view.SetPanelText(form3::kStatusBar1, 0, t::kLocatorDone);
      } else {
        ResendAfterRefusal();
      }
      return;
    }
    if (command != CMD_LINK) return;

    timer2_->Stop();
    if (!accepted) {
      NotListed();
      return;
    }
    scan_pending_command_ = 0;
    consecutive_refusals_ = 0;
    Log(t::kDeviceLinked);

    const DeviceInfo info = ParseLinkReply(reply);
    const std::string mac = info.MacText();
    int row = 0;
    const Listing listing = FindListedDevice(mac, &row);
    if (listing == Listing::kRepeat) return;
    if (listing == Listing::kNew) row = static_cast<int>(device_count_) + 1;

    const ModelRow& model = LookupModel(info.device_type_code);
    Log(model.scanner_description);
    const std::string address = info.AddressText();
    Log(address);
    EnsureRow(row);
    Row& listed = rows_[static_cast<size_t>(row) - 1];
    listed.address = address;
    listed.setup = true;
    if (address != probe_ip_) {
      // The row shows the address that answered, but lists no device.
      WriteRow(row);
      NotListed();
      return;
    }
    listed.model = model.list_name;
    listed.mac = mac;
    listed.firmware = info.FirmwareText();
    std::string location = ReplyText8(reply, link_field::kLocation, link_field::kTextWidth);
    if (location.size() < kLocationPadWidth) location.resize(kLocationPadWidth, ' ');
    listed.location = Cp1252ToUtf8(location);
    WriteRow(row);

    if (listing == Listing::kNew) {
      ++device_count_;
      ports.view.SetText(form3::kDeviceCountLabel,
                         Str(t::kDeviceCountPrefix) + std::to_string(device_count_));
    }
    if (Running()) ScheduleStep();
  }

  void NotListed() {
    if (Running()) {
      ScheduleStep();
    } else {
      ResendAfterRefusal();
    }
  }

  Listing FindListedDevice(const std::string& mac, int* row) {
    for (uint32_t i = 1; i <= device_count_; ++i) {
      const int r = static_cast<int>(i);
      if (RowAt(r).address != probe_ip_) continue;
      *row = r;
      if (RowAt(r).mac == mac) {
        Log(t::kRepeatInList);
        return Listing::kRepeat;
      }
      Log(t::kReplaceList);
      return Listing::kReplace;
    }
    return Listing::kNew;
  }

  // Devices beyond the designed rows get rows of their own; the grid scrolls.
  void EnsureRow(int row) {
    if (row >= ports.view.RowCount(form3::kDeviceGrid))
      ports.view.SetRowCount(form3::kDeviceGrid, row + 1);
    if (static_cast<size_t>(row) > rows_.size()) rows_.resize(static_cast<size_t>(row));
  }

  // Row `row` (1 and up); an empty one past the rows written.
  const Row& RowAt(int row) const {
    static const Row kEmpty;
    if (row < 1 || static_cast<size_t>(row) > rows_.size()) return kEmpty;
    return rows_[static_cast<size_t>(row) - 1];
  }

  // Shows row `row` in the grid.
  void WriteRow(int row) {
    const Row& r = RowAt(row);
    auto& view = ports.view;
    view.SetCell(form3::kDeviceGrid, 0, row, r.address);
    view.SetCell(form3::kDeviceGrid, 1, row, r.model);
    view.SetCell(form3::kDeviceGrid, 2, row, r.location);
    view.SetCell(form3::kDeviceGrid, 3, row, r.setup ? t::kSetupCell : "");
  }

  CellStyle StringGrid1DrawCell(int col, int row) const {
    CellStyle style;
    if (col != 3) return style;
    style.custom_colors = true;
    if (row == 0) {
      style.header_menu_color = true;
      style.text = kBlack;
    } else {
      style.background = kWhite;
      style.text = kBlue;
    }
    return style;
  }

  // ---- list actions

  void StringGrid1DblClick() {
    auto& view = ports.view;
    const int col = view.CurrentCol(form3::kDeviceGrid);
    const int row = view.CurrentRow(form3::kDeviceGrid);
    if (row < 1) return;  // the header row is never a device
    const std::string address = view.Cell(form3::kDeviceGrid, 0, row);
    if (address.empty()) return;
    Log(Str(t::kColLog) + std::to_string(col));
    Log(Str(t::kRowLog) + std::to_string(row));
    Log(Str(t::kIpLog) + address);
    switch (col) {
      case 3:
        OpenSetupPageOf(row);
        break;
      case 2:
        LocateRow(row);
        break;
      case 0:
      case 1:
        OpenWebPageOf(row);
        break;
      default:
        break;
    }
  }

  // The address of a device row as the window shows it (what the user points at), or empty for
  // the header, a row past the list or an empty cell.
  std::string RowAddress(int row) const {
    if (row < 1 || row >= ports.view.RowCount(form3::kDeviceGrid)) return {};
    return ports.view.Cell(form3::kDeviceGrid, 0, row);
  }

  void OpenSetupPageOf(int row) {
    const std::string address = RowAddress(row);
    if (!address.empty() && ports.open_setup_page) ports.open_setup_page(address);
  }

  void OpenWebPageOf(int row) {
    // The browser gets an address rebuilt from its four numbers, never the cell's text.
    if (const auto ip = ParseIpv4(RowAddress(row))) {
      ports.url.Open(Str(t::kUrlScheme) + Ipv4Text(*ip));
    }
  }

  void LocateRow(int row) {
    const std::string address = RowAddress(row);
    // Changing ProbeIp under an exchange in flight would misfile its reply.
    if (address.empty() || connection_open_) return;
    probe_ip_ = address;
    SendProbe(CMD_LOCATE, /*resend=*/false);
  }

  ListedDevice DeviceAt(int row) const {
    const Row& r = RowAt(row);
    ListedDevice d;
    d.address = r.address;
    d.model = r.model;
    d.location = r.location;
    // The list pads short locations with spaces; the device's own text has none at its end.
    while (!d.location.empty() && d.location.back() == ' ') d.location.pop_back();
    d.mac = r.mac;
    d.firmware = r.firmware;
    return d;
  }

  std::vector<ListedDevice> Devices() const {
    std::vector<ListedDevice> devices;
    for (uint32_t i = 1; i <= device_count_; ++i) devices.push_back(DeviceAt(static_cast<int>(i)));
    return devices;
  }

  void SortList(int column, bool descending) {
    const std::vector<ListedDevice> devices = Devices();
    const std::vector<size_t> order = SortOrder(devices, column, descending);
    // Every listed device has its row: rows are made before a device is counted.
    const std::vector<Row> rows(rows_.begin(),
                                rows_.begin() + static_cast<std::ptrdiff_t>(devices.size()));
    // The current cell stays with its device, so that whatever acts on it next (a double-click on
    // the header, Enter) names the device the user chose.
    const int current_col = ports.view.CurrentCol(form3::kDeviceGrid);
    const int current_row = ports.view.CurrentRow(form3::kDeviceGrid);
    for (size_t i = 0; i < order.size(); ++i) {
      const int row = static_cast<int>(i) + 1;
      const size_t from = order[i];
      if (static_cast<int>(from) + 1 == current_row) {
        ports.view.SetCurrentCell(form3::kDeviceGrid, current_col, row);
      }
      rows_[i] = rows[from];
      WriteRow(row);
    }
  }

  void LinkToAddress(const std::string& text) {
    const auto ip = ParseIpv4(text);
    if (!ip) {
      ports.dialogs.MessageBox("Not an IPv4 address: " + text, Str(t::kLinkTitle), Buttons::kOk,
                               Icon::kError);
      return;
    }
    // ProbeIp is the walk's own address while a scan runs.
    if (Running() || connection_open_) {
      Log(t::kScanBusy);
      return;
    }
    probe_ip_ = Ipv4Text(*ip);
    SpeedButton15Click();
  }

  void SpeedButton15Click() {
    if (!session.LocalIpValid) {
      Log(t::kIpSettingError);
      ports.dialogs.MessageBox(Str(t::kIpSettingError), Str(t::kLinkTitle), Buttons::kOk,
                               Icon::kError);
      return;
    }
    SendProbe(CMD_LINK, /*resend=*/false);
  }

  SessionState& session;
  ScannerPorts ports;
  std::unique_ptr<Timer> timer1_;
  std::unique_ptr<Timer> timer2_;

  Phase phase_ = Phase::kIdle;
  std::string probe_ip_ = "0.0.0.0";
  uint8_t scan_pending_command_ = 0;
  bool probe_awaited_ = false;
  bool scan_step_pending_ = false;
  uint32_t scan_step_ticks_ = 0;
  uint32_t scan_step_delay_ = 0;
  uint32_t scan_host_ = 0;
  uint32_t scan_first_host_ = 0;
  uint32_t scan_last_host_ = 0;
  uint32_t device_count_ = 0;
  std::vector<Row> rows_ = std::vector<Row>(kListedRows);
  int consecutive_refusals_ = 0;

  bool connection_open_ = false;
  std::array<uint8_t, kBufferSize> request_{};
  std::array<uint8_t, kBufferSize> reply_{};
};

Scanner::Scanner(SessionState& session, ScannerPorts ports)
    : impl_(std::make_unique<Impl>(session, std::move(ports))) {}
Scanner::~Scanner() = default;

void Scanner::FormCreate() {
  impl_->FormCreate();
}
void Scanner::FormActivate() {
  impl_->FormActivate();
}
void Scanner::ResetDeviceList() {
  impl_->ResetDeviceList();
}
void Scanner::SpeedButton25Click() {
  impl_->SpeedButton25Click();
}
void Scanner::StringGrid1DblClick() {
  impl_->StringGrid1DblClick();
}
void Scanner::SpeedButton15Click() {
  impl_->SpeedButton15Click();
}
CellStyle Scanner::StringGrid1DrawCell(int col, int row) const {
  return impl_->StringGrid1DrawCell(col, row);
}
void Scanner::OpenSetupPageOf(int row) {
  impl_->OpenSetupPageOf(row);
}
void Scanner::OpenWebPageOf(int row) {
  impl_->OpenWebPageOf(row);
}
void Scanner::LocateRow(int row) {
  impl_->LocateRow(row);
}
void Scanner::SortList(int column, bool descending) {
  impl_->SortList(column, descending);
}
void Scanner::LinkToAddress(const std::string& text) {
  impl_->LinkToAddress(text);
}
std::vector<ListedDevice> Scanner::Devices() const {
  return impl_->Devices();
}
bool Scanner::ScanRunning() const {
  return impl_->Running();
}
const std::string& Scanner::ProbeIp() const {
  return impl_->probe_ip_;
}
uint32_t Scanner::DeviceCount() const {
  return impl_->device_count_;
}

}  // namespace kvr
