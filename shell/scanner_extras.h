#pragma once
// The scanner window's list tools on Qt: the toolkit side of ScannerTools (header clicks, the
// menus as QMenu, tooltips, keyboard paths, Qt's settings store, the clipboard, the dialogs the
// menu asks). What the tools do is ScannerTools'. No control of the layout moves.

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/scanner_tools.h"

class QMenu;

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
  // Linux).
  static constexpr const char* kSettingsOrganization = ScannerTools::kSettingsOrganization;
  static constexpr const char* kSettingsApplication = ScannerTools::kSettingsApplication;

  // Menu texts.
  static constexpr const char* kSetup = ScannerTools::kSetup;
  static constexpr const char* kOpenWebPage = ScannerTools::kOpenWebPage;
  static constexpr const char* kLocate = ScannerTools::kLocate;
  static constexpr const char* kCopyAddress = ScannerTools::kCopyAddress;
  static constexpr const char* kCopyRow = ScannerTools::kCopyRow;
  static constexpr const char* kExportList = ScannerTools::kExportList;
  static constexpr const char* kLinkToAddress = ScannerTools::kLinkToAddress;
  static constexpr const char* kOpenDashboard = ScannerTools::kOpenDashboard;

  struct Parts {
    Form3& window;
    FormView& view;
    Scanner& scanner;
    NetworkAdapters& adapters;
    UrlOpener& url;
    Dialogs& dialogs;
    // Runs a handler as the window's own events are run (failures to the standard error box).
    std::function<void(const std::function<void()>&)> handle;
  };

  explicit ScannerExtras(Parts parts);
  ~ScannerExtras() override;

  // Takes the remembered adapter (when it is still usable) and range from `store` (Qt's settings
  // when null); call once the adapters are listed.
  void Restore(const SettingsStore* store = nullptr);
  // Keeps the chosen adapter's name and the range for the next run.
  void Remember(SettingsStore* store = nullptr) const;

  // The menu for a grid row: the row actions when `row` is a listed device, then the list's own.
  // The caller owns the menu.
  QMenu* BuildMenu(int row);

  // The dialogs the menu asks; tests put their own answers in.
  std::function<std::optional<QString>()> ask_export_path;
  std::function<std::optional<QString>()> ask_address;
  // The dashboard server program; FindKvrctl() when empty.
  QString dashboard_program;

  // The column the list is sorted by (-1: as scanned) and whether the order is reversed.
  int SortColumn() const { return tools_->SortColumn(); }
  bool SortDescending() const { return tools_->SortDescending(); }
  DashboardLauncher& Dashboard() { return *dashboard_; }
  // The arguments the dashboard server is started with for the chosen adapter.
  QStringList DashboardArguments() const;
  ScannerTools& Tools() { return *tools_; }

 private:
  void UpdateTargetLinkHint();
  bool eventFilter(QObject* watched, QEvent* event) override;

  Parts parts_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<DashboardLauncher> dashboard_;
  std::unique_ptr<ScannerTools> tools_;
};

}  // namespace kvr
