#pragma once
// The scanner window's logic: range scan, probe replies, the device list and its actions. The
// window binds its events to the handlers below.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/device_list.h"

#include "runtime/debug_log.h"
#include "runtime/dialogs.h"
#include "runtime/event_loop.h"
#include "runtime/form_view.h"
#include "runtime/host_facts.h"
#include "runtime/network_probe.h"
#include "runtime/session_state.h"
#include "runtime/shared_device_lock.h"
#include "runtime/tcp_client.h"

namespace kvr {

struct ScannerPorts {
  EventLoop& loop;
  TcpClient& tcp;
  Dialogs& dialogs;
  FormView& view;
  DebugLog& log;
  ArpResolver& arp;
  IcmpEcho& icmp;
  UrlOpener& url;
  // Shows the setup page modally for the address; returns when the page is closed.
  std::function<void(const std::string& address)> open_setup_page;
  // Optional: the devices' locks shared with our other programs. A probe of a device another
  // program (or the setup page) holds is dropped, as one is while the client is busy.
  SharedDeviceLocks* device_locks = nullptr;
};

// How a grid cell is drawn: its colours (or the grid's own when not set) and its text position.
struct CellStyle {
  bool custom_colors = false;
  Rgb background{};
  Rgb text{};
  bool header_menu_color = false;  // background is the system menu colour
};

class Scanner {
 public:
  Scanner(SessionState& session, ScannerPorts ports);
  ~Scanner();

  // Window creation: resets the scan state and the device list.
  void FormCreate();
  // Window activation: starts the one-second "UDP Enable" timer.
  void FormActivate();
  // Empties the grid and the list behind it (count and link data).
  void ResetDeviceList();
  void SpeedButton25Click();  // scan
  void StringGrid1DblClick();
  void SpeedButton15Click();  // "Target Link"
  CellStyle StringGrid1DrawCell(int col, int row) const;

  // The list's own actions, each on a device row (1..DeviceCount()); rows beyond do nothing.
  void OpenSetupPageOf(int row);
  void OpenWebPageOf(int row);
  void LocateRow(int row);
  // Reorders the listed devices by a column; the link data of each device moves with its row.
  void SortList(int column, bool descending);
  // Probes a full address as "Target Link" does, so a device outside the range can be listed.
  // A text that is not an address is refused with a box; a running scan ignores the request.
  void LinkToAddress(const std::string& text);
  // The listed devices in their shown order, with the MAC and firmware of their link replies.
  std::vector<ListedDevice> Devices() const;

  // Read-only views of the scan state, for front ends that drive a scan and wait for its end.
  bool ScanRunning() const;
  const std::string& ProbeIp() const;
  uint32_t DeviceCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr
