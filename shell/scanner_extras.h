#pragma once
// What the scanner window offers beyond its layout, for lists of many devices: header-click
// sorting, the row and list menus, tooltips that say what a double-click does, keyboard paths, the
// remembered adapter and range, and the fleet dashboard. No control of the layout moves.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMenu;
class QPoint;

namespace kvr {

class DashboardLauncher;
class Dialogs;
class Form3;
class NetworkAdapters;
class Scanner;
class UrlOpener;

class ScannerExtras : public QObject {
 public:
  // Where the adapter and range are kept between runs (Qt's settings store: an INI file on
  // Linux, the registry on Windows).
  static constexpr const char* kSettingsOrganization = "kvr";
  static constexpr const char* kSettingsApplication = "kvr-ip-scanner";

  // Menu texts.
  static constexpr const char* kSetup = "Setup...";
  static constexpr const char* kOpenWebPage = "Open web page";
  static constexpr const char* kLocate = "Locate";
  static constexpr const char* kCopyAddress = "Copy address";
  static constexpr const char* kCopyRow = "Copy row";
  static constexpr const char* kExportList = "Export list...";
  static constexpr const char* kLinkToAddress = "Link to address...";
  static constexpr const char* kOpenDashboard = "Open fleet dashboard";

  struct Parts {
    Form3& window;
    Scanner& scanner;
    NetworkAdapters& adapters;
    UrlOpener& url;
    Dialogs& dialogs;
    // Runs a handler as the window's own events are run (failures to the standard error box).
    std::function<void(const std::function<void()>&)> handle;
  };

  explicit ScannerExtras(Parts parts);
  ~ScannerExtras() override;

  // Takes the remembered adapter (when it is still usable) and range; call once the adapters are
  // listed.
  void Restore();
  // Keeps the chosen adapter's name and the range for the next run.
  void Remember() const;

  // The menu for a grid row: the row actions when `row` is a listed device, then the list's own.
  // The caller owns the menu.
  QMenu* BuildMenu(int row);

  // The dialogs the menu asks; tests put their own answers in.
  std::function<std::optional<QString>()> ask_export_path;
  std::function<std::optional<QString>()> ask_address;
  // The dashboard server program; FindKvrctl() when empty.
  QString dashboard_program;

  // The column the list is sorted by (-1: as scanned) and whether the order is reversed.
  int SortColumn() const { return sort_column_; }
  bool SortDescending() const { return sort_descending_; }
  DashboardLauncher& Dashboard() { return *dashboard_; }
  // The arguments the dashboard server is started with for the chosen adapter.
  QStringList DashboardArguments() const;

 private:
  void HeaderClicked(int col);
  void ExportList();
  void LinkToAddress();
  void OpenDashboard();
  void CopyText(const std::string& text);
  std::string ChosenAdapterName() const;
  void UpdateTargetLinkHint();
  bool eventFilter(QObject* watched, QEvent* event) override;

  Parts parts_;
  int sort_column_ = -1;
  bool sort_descending_ = false;
  std::unique_ptr<DashboardLauncher> dashboard_;
};

}  // namespace kvr
