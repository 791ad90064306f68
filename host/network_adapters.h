#pragma once
// The PC's network adapters as the scanner window uses them: which ones are usable, the adapter
// combo box, and the local address, subnet prefix and broadcast address derived from the choice.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/debug_log.h"
#include "runtime/dialogs.h"
#include "runtime/form_view.h"
#include "runtime/host_facts.h"
#include "runtime/session_state.h"

namespace kvr {

// Both adapter tables hold at most this many records; further adapters are not recorded.
inline constexpr size_t kAdapterCapacity = 20;

// One adapter as the system reported it.
struct AdapterRecord {
  std::string name;
  std::string address;  // dotted IPv4 text, empty when the adapter has none
  std::string description;
  std::string friendly_name;
  std::string mac_text;  // every byte of the hardware address, "00:1A:2B:3C:4D:5E"
  std::array<uint8_t, 6> mac_bytes{};
  uint8_t if_type = 0;
  uint8_t oper_status = 0;
};

// A usable adapter: Wi-Fi or Ethernet, up.
struct ActiveAdapter {
  std::string name;
  std::string address;
  std::string description;
  std::string friendly_name;
};

// Shown instead of quietly giving up when the adapters cannot be read; the window stays usable
// without an adapter.
inline constexpr std::string_view kAdapterReadErrorText = "The network adapters could not be read.";
inline constexpr std::string_view kAdapterReadErrorTitle = "Network Adapter";

class NetworkAdapters {
 public:
  NetworkAdapters(SessionState& session, AdapterSource& source, FormView& view, DebugLog& log,
                  Dialogs& dialogs);

  // Fills AdapterList from the system; answers 0, or -1 when the system could not be asked (the
  // list is then empty and the user has been told why).
  int EnumerateAdapters();
  // Enumerates and keeps the usable adapters; answers how many there are.
  size_t FilterActiveAdapters();
  // Lists the usable adapters in ComboBox1 and takes the first one's address as LocalIp.
  size_t FillAdapterCombo();
  // The scanner window's creation and SpeedButton5Click.
  void RefreshAdapters();
  void SpeedButton5Click() { RefreshAdapters(); }
  // The first three octets of an address with the third dot; the whole text when it has fewer
  // than three dots.
  std::string SubnetPrefixOf(std::string_view address);
  // A selection in ComboBox1 or an edit of its text.
  void ComboBox1Change();

  const std::vector<AdapterRecord>& AdapterList() const { return adapter_list_; }
  const std::vector<ActiveAdapter>& ActiveAdapters() const { return active_adapters_; }

 private:
  void TakeLocalIp(std::string address);
  void RefuseSelection(const std::string& message);

  SessionState& session_;
  AdapterSource& source_;
  FormView& view_;
  DebugLog& log_;
  Dialogs& dialogs_;
  std::vector<AdapterRecord> adapter_list_;
  std::vector<ActiveAdapter> active_adapters_;
  // The adapters behind the combo box's items. A refresh that finds none leaves the old items in
  // the box, so a later selection must still find the adapter its item stands for.
  std::vector<ActiveAdapter> listed_;
};

}  // namespace kvr
