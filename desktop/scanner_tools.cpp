/*
 * Carries out what the scanner window's menus, header clicks and copy key ask for, passing the
 * work on to the scanner, the view, the clipboard and the other ports. Row entries of the menu
 * hold a row number and look the device up only when picked. The sort state is kept here and
 * handed to the scanner with each header click. Restore and Remember work on the same three
 * settings keys; Remember stores the range texts unchecked, so the checking happens in Restore.
 */
#include "desktop/scanner_tools.h"

#include <utility>

#include "desktop/form3_texts.h"
#include "discovery/device_list.h"
#include "discovery/scanner.h"
#include "host/network_adapters.h"
#include "runtime/form3_controls.h"

namespace kvr {

ScannerTools::ScannerTools(Ports ports) : ports_(std::move(ports)) {}

std::string ScannerTools::ChosenAdapterName() const {
  // Only an item left as chosen counts; typed text is no adapter.
  const int index = ports_.view.ItemIndex(form3::kAdapterCombo);
  // The combo box items and this list have to share one order, since the item's index is used
  // directly in the list.
  const auto& usable = ports_.adapters.ActiveAdapters();
  if (index < 0 || static_cast<size_t>(index) >= usable.size()) return {};
  return usable[static_cast<size_t>(index)].name;
}

std::vector<ScannerTools::MenuEntry> ScannerTools::Menu(int row) {
  std::vector<MenuEntry> menu;
  Scanner& s = ports_.scanner;
  if (row >= 1 && static_cast<uint32_t>(row) <= s.DeviceCount()) {
    // The capture of s refers to the Scanner itself, not to the local name, so an entry still
    // works after Menu returns, as long as the scanner lives. The row is captured by value.
    menu.push_back({kSetup, [&s, row] { s.OpenSetupPageOf(row); }});
    menu.push_back({kOpenWebPage, [&s, row] { s.OpenWebPageOf(row); }});
    menu.push_back({kLocate, [&s, row] { s.LocateRow(row); }});
    menu.push_back({kCopyAddress, [this, row] { CopyRowText(row, false); }});
    menu.push_back({kCopyRow, [this, row] { CopyRowText(row, true); }});
    menu.push_back({});
  }
  menu.push_back({kExportList, [this] { ExportList(); }});
  menu.push_back({kLinkToAddress, [this] { LinkToAddress(); }});
  menu.push_back({kOpenDashboard, [this] { OpenDashboard(); }});
  return menu;
}

void ScannerTools::CopyRowText(int row, bool whole_row) {
  // The list may have changed while the menu was open; a row that went copies nothing.
  const auto devices = ports_.scanner.Devices();
  if (row < 1 || static_cast<size_t>(row) > devices.size()) return;
  const ListedDevice& d = devices[static_cast<size_t>(row - 1)];
  ports_.clipboard.SetText(whole_row ? RowClipboardText(d) : d.address);
}

void ScannerTools::CopyCurrentCell() {
  const int col = ports_.view.CurrentCol(form3::kDeviceGrid);
  const int row = ports_.view.CurrentRow(form3::kDeviceGrid);
  if (row < 1 || ports_.view.Cell(form3::kDeviceGrid, 0, row).empty()) return;
  ports_.clipboard.SetText(ports_.view.Cell(form3::kDeviceGrid, col, row));
}

void ScannerTools::HeaderClicked(int col) {
  if (col < 0 || col > 2) return;  // the setup column has nothing to sort by
  // This compares with the previous column, so it has to run before sort_column_ is updated.
  // Clicking 1, 1, 2 sorts ascending, descending, then ascending by the new column; after
  // ScanStarted the first click is ascending again.
  sort_descending_ = col == sort_column_ ? !sort_descending_ : false;
  sort_column_ = col;
  ports_.scanner.SortList(col, sort_descending_);
}

std::string ScannerTools::CellHint(int col, int row) const {
  // Only cells of a device row: a double-click elsewhere does nothing.
  if (row < 1 || ports_.view.Cell(form3::kDeviceGrid, 0, row).empty()) return {};
  return DoubleClickHint(col);
}

std::string ScannerTools::TargetLinkHint() const {
  // The kvr:: is needed: inside the class the plain name finds this member, which takes no
  // address.
  return kvr::TargetLinkHint(ports_.scanner.ProbeIp());
}

void ScannerTools::ExportList() {
  if (!ask_export_path) return;
  const std::optional<std::string> path = ask_export_path();
  if (!path || path->empty()) return;
  const std::string csv = DeviceListCsv(ports_.scanner.Devices());
  // Without a save_file port the user gets the same error box as after a failed write.
  if (!ports_.save_file || !ports_.save_file(*path, csv)) {
    ports_.dialogs.MessageBox("The list could not be written to " + *path + ".", kExportTitle,
                              Buttons::kOk, Icon::kError);
  }
}

void ScannerTools::LinkToAddress() {
  if (!ask_address) return;
  const std::optional<std::string> text = ask_address();
  if (!text) return;
  ports_.scanner.LinkToAddress(*text);
}

std::vector<std::string> ScannerTools::DashboardArguments() const {
  std::vector<std::string> args{"serve"};
  const std::string adapter = ChosenAdapterName();
  if (!adapter.empty()) {
    args.emplace_back("--interface");
    args.push_back(adapter);
  }
  return args;
}

void ScannerTools::OpenDashboard() {
  ports_.dashboard.Open(dashboard_program, DashboardArguments());
}

void ScannerTools::Restore(const SettingsStore& store) {
  std::vector<std::string> names;
  for (const ActiveAdapter& a : ports_.adapters.ActiveAdapters()) names.push_back(a.name);
  const int index = RememberedAdapterIndex(store.Value(kAdapterKey), names);
  const int items = static_cast<int>(ports_.view.Items(form3::kAdapterCombo).size());
  // Index 0 stands for the first adapter as well as for a name no longer found, and -1 for no
  // adapter; in these cases the choice is left alone. The items check covers a combo box shorter
  // than the adapter list.
  if (index > 0 && index < items && ports_.choose_adapter) {
    ports_.choose_adapter(index);
    ports_.adapters.ComboBox1Change();
  }
  const auto [first, last] = RememberedRange(store.Value(kFirstHostKey), store.Value(kLastHostKey),
                                             form3_texts::kEdit1, form3_texts::kEdit2);
  ports_.view.SetText(form3::kFirstHostEdit, first);
  ports_.view.SetText(form3::kLastHostEdit, last);
}

void ScannerTools::Remember(SettingsStore& store) const {
  const std::string adapter = ChosenAdapterName();
  // With no adapter chosen, the name stored earlier stays in place instead of being overwritten
  // with an empty one.
  if (!adapter.empty()) store.SetValue(kAdapterKey, adapter);
  store.SetValue(kFirstHostKey, ports_.view.Text(form3::kFirstHostEdit));
  store.SetValue(kLastHostKey, ports_.view.Text(form3::kLastHostEdit));
  store.Sync();
}

}  // namespace kvr
