#pragma once
// What the scanner window offers beyond its layout, for lists of many devices, written once for
// every front end: header-click sorting, the row and list menus and what their entries do, the
// hints that say what a double-click does, the remembered adapter and range, and the way to the
// fleet dashboard. The front ends only show the menus and dialogs and pass the events on.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_ports.h"
#include "runtime/dialogs.h"
#include "runtime/form_view.h"

namespace kvr {

class NetworkAdapters;
class Scanner;

class ScannerTools {
 public:
  // Menu texts.
  static constexpr const char* kSetup = "Setup...";
  static constexpr const char* kOpenWebPage = "Open web page";
  static constexpr const char* kLocate = "Locate";
  static constexpr const char* kCopyAddress = "Copy address";
  static constexpr const char* kCopyRow = "Copy row";
  static constexpr const char* kExportList = "Export list...";
  static constexpr const char* kLinkToAddress = "Link to address...";
  static constexpr const char* kOpenDashboard = "Open fleet dashboard";
  // The export's save dialog and the address prompt.
  static constexpr const char* kExportTitle = "Export list";
  static constexpr const char* kExportDefaultName = "devices.csv";
  static constexpr const char* kAddressPrompt = "Device address (for example 192.168.1.7):";

  // Where the adapter and range are kept between runs.
  static constexpr const char* kSettingsOrganization = "kvr";
  static constexpr const char* kSettingsApplication = "kvr-ip-scanner";
  static constexpr const char* kAdapterKey = "scanner/adapter";
  static constexpr const char* kFirstHostKey = "scanner/first_host";
  static constexpr const char* kLastHostKey = "scanner/last_host";

  struct Ports {
    FormView& view;  // the scanner window: ComboBox1, Edit1, Edit2
    Scanner& scanner;
    NetworkAdapters& adapters;
    Dialogs& dialogs;
    Clipboard& clipboard;
    DashboardServer& dashboard;
    // Makes item `index` of ComboBox1 the chosen one (the view port only reads the choice).
    std::function<void(int index)> choose_adapter;
    // Writes a whole file, replacing what was there only once all of it is written.
    std::function<bool(const std::string& path, const std::string& bytes)> save_file;
  };

  // One menu entry; an entry without text is a separator.
  struct MenuEntry {
    std::string text;
    std::function<void()> action;
  };

  explicit ScannerTools(Ports ports);

  // The menu for a grid row: the row actions when `row` is a listed device, then the list's own.
  std::vector<MenuEntry> Menu(int row);

  // A click on column `col`'s header: sorts by it, again reverses. The setup column sorts nothing.
  void HeaderClicked(int col);
  // A new scan lists in scan order again.
  void ScanStarted() { sort_column_ = -1; }
  // The column the list is sorted by (-1: as scanned) and whether the order is reversed.
  int SortColumn() const { return sort_column_; }
  bool SortDescending() const { return sort_descending_; }

  // The hint over a grid cell: what a double-click there does, on device rows only (empty
  // elsewhere: the grid's own hint stands).
  std::string CellHint(int col, int row) const;
  // The hint of "Target Link": the address it will probe, which changes with every probe.
  std::string TargetLinkHint() const;

  // Ctrl+C in the list: the current cell's text, as shown (nothing on a row without a device).
  void CopyCurrentCell();

  // The list's own actions.
  void ExportList();
  void LinkToAddress();
  void OpenDashboard();
  // The arguments the dashboard server is started with for the chosen adapter.
  std::vector<std::string> DashboardArguments() const;

  // Takes the remembered adapter (when it is still usable) and range; call once the adapters are
  // listed. Runs the adapter's change handler as a choice from the list does.
  void Restore(const SettingsStore& store);
  // Keeps the chosen adapter's name and the range for the next run.
  void Remember(SettingsStore& store) const;

  // The dialogs the menu asks; each front end puts its own in, tests their answers.
  std::function<std::optional<std::string>()> ask_export_path;
  std::function<std::optional<std::string>()> ask_address;
  // The dashboard server program; the front end's kvrctl when empty.
  std::string dashboard_program;

 private:
  std::string ChosenAdapterName() const;
  void CopyRowText(int row, bool whole_row);

  Ports ports_;
  int sort_column_ = -1;
  bool sort_descending_ = false;
};

}  // namespace kvr
