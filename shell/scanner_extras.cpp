/*
 * Adds the conveniences around the scanner window: sorting, context menu, clipboard, export,
 * tooltips, keyboard use, remembered settings and the dashboard. The constructor hooks everything
 * onto the existing form, and the destructor unhooks the callbacks that capture this object, so
 * the form must still exist at that point. Commands from the menu, the headings and the Enter key
 * pass through parts_.handle and then reach the scanner or a method here. Restore expects the
 * adapter list and the combo box to be filled already, in the same order.
 */
#include "shell/scanner_extras.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QSaveFile>
#include <QSettings>
#include <QToolButton>

#include "discovery/device_list.h"
#include "discovery/scanner.h"
#include "host/network_adapters.h"
#include "runtime/dialogs.h"
#include "shell/dashboard_launcher.h"
#include "shell/form3.h"
#include "shell/form3_texts.h"
#include "shell/widgets.h"

namespace kvr {
namespace {

// Keys of the per-user settings; renaming one makes the program forget the value saved under the
// old name.
constexpr const char* kAdapterKey = "scanner/adapter";
constexpr const char* kFirstHostKey = "scanner/first_host";
constexpr const char* kLastHostKey = "scanner/last_host";
constexpr const char* kExportTitle = "Export list";
constexpr const char* kDashboardTitle = "Fleet dashboard";

// QSettings cannot be copied; returning the temporary directly builds it in the caller's variable.
QSettings Store() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope,
                   ScannerExtras::kSettingsOrganization, ScannerExtras::kSettingsApplication);
}

QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

ScannerExtras::ScannerExtras(Parts parts)
    : parts_(std::move(parts)),
      dashboard_(std::make_unique<DashboardLauncher>(parts_.url, [this](const std::string& text) {
        // Runs when the launcher reports a problem, through the caller's dialogs. It captures
        // this, so the launcher must not call it after this object is gone.
        parts_.dialogs.MessageBox(text, kDashboardTitle, Buttons::kOk, Icon::kError);
      })) {
  Form3& w = parts_.window;
  TextGrid* grid = w.StringGrid1();
  QLineEdit* edit1 = w.findChild<QLineEdit*>("Edit1");
  QLineEdit* edit2 = w.findChild<QLineEdit*>("Edit2");

  // Sorting by the header; a new scan lists in scan order again.
  grid->SetHeaderClickHandler(
      [this](int col) { parts_.handle([this, col] { HeaderClicked(col); }); });
  // -1 matches no column, so the first heading clicked after a scan sorts ascending whatever the
  // direction was before.
  QObject::connect(w.SpeedButton25(), &QToolButton::clicked, this, [this] { sort_column_ = -1; });

  // The menus.
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(grid, &QWidget::customContextMenuRequested, this, [this, grid](QPoint pos) {
    // The position is in viewport coordinates, as rowAt expects. Below the last row it gives -1,
    // and BuildMenu then leaves out the device commands.
    const int row = grid->rowAt(pos.y());
    // The window is the menu's parent, but deleting it here keeps used menus from piling up until
    // the window closes.
    std::unique_ptr<QMenu> menu(BuildMenu(row));
    menu->exec(grid->viewport()->mapToGlobal(pos));
  });

  // Tooltips.
  // Only cells of a device row: a double-click elsewhere does nothing.
  grid->SetCellHintSource([grid](int col, int row) {
    if (grid->CellText(0, row).isEmpty()) return QString();
    return Q(DoubleClickHint(col));
  });
  // Routes the button's events through eventFilter, which refreshes the hint just before it
  // appears.
  w.SpeedButton15()->installEventFilter(this);
  UpdateTargetLinkHint();

  // Keyboard: Enter in a range field scans, Enter on a row opens its setup page, and Tab walks
  // every control in reading order, the buttons included (a click still takes no focus).
  for (QLineEdit* edit : {edit1, edit2}) {
    if (!edit) continue;
    // Clicking the button, rather than calling the scanner, runs everything tied to it, including
    // the sort reset above.
    QObject::connect(edit, &QLineEdit::returnPressed, this,
                     [this] { parts_.window.SpeedButton25()->click(); });
  }
  grid->SetEnterHandler(
      [this](int row) { parts_.handle([this, row] { parts_.scanner.OpenSetupPageOf(row); }); });
  for (QToolButton* b : {w.SpeedButton5(), w.SpeedButton25(), w.SpeedButton15()}) {
    // Tab can reach the buttons, while a mouse click leaves the focus where it was.
    b->setFocusPolicy(Qt::TabFocus);
  }
  QWidget* order[] = {w.ComboBox1(),     w.SpeedButton5(),  edit1, edit2,
                      w.SpeedButton25(), w.SpeedButton15(), grid};
  // Links neighbours pair by pair: seven entries give six links. The null test covers the two
  // edits, which are looked up by name.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    if (order[i] && order[i + 1]) QWidget::setTabOrder(order[i], order[i + 1]);
  }

  // Both questions are replaceable functions, so a caller can supply an answer without a dialog.
  // An empty optional means the user cancelled.
  ask_export_path = [this]() -> std::optional<QString> {
    const QString path = QFileDialog::getSaveFileName(&parts_.window, kExportTitle, "devices.csv",
                                                      "CSV files (*.csv)");
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  ask_address = [this]() -> std::optional<QString> {
    // The flag tells Cancel from OK on an empty field; the second still returns a text.
    bool ok = false;
    const QString text = QInputDialog::getText(
        &parts_.window, kLinkToAddress,
        "Device address (for example 192.168.1.7):", QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return text.trimmed();
  };
}

// The grid and the button belong to the window and can outlive this object, so each hook that
// could call back into it is removed before the members go.
ScannerExtras::~ScannerExtras() {
  parts_.window.StringGrid1()->SetHeaderClickHandler({});
  parts_.window.StringGrid1()->SetEnterHandler({});
  parts_.window.StringGrid1()->SetCellHintSource({});
  parts_.window.SpeedButton15()->removeEventFilter(this);
  dashboard_->Stop();
}

// Relies on the combo box listing the adapters in the order of ActiveAdapters(). Gives an empty
// name when nothing valid is chosen, which Remember and DashboardArguments both take as no
// adapter.
std::string ScannerExtras::ChosenAdapterName() const {
  const int index = parts_.window.ComboBox1()->currentIndex();
  const auto& usable = parts_.adapters.ActiveAdapters();
  if (index < 0 || static_cast<size_t>(index) >= usable.size()) return {};
  // Only an item left as chosen counts; typed text is no adapter.
  if (parts_.window.ComboBox1()->currentText() != parts_.window.ComboBox1()->itemText(index)) {
    return {};
  }
  return usable[static_cast<size_t>(index)].name;
}

void ScannerExtras::Restore() {
  QSettings store = Store();
  std::vector<std::string> names;
  for (const ActiveAdapter& a : parts_.adapters.ActiveAdapters()) names.push_back(a.name);
  // The adapter is remembered by name because its position can change between runs. With names
  // {"A", "B", "C"} and "C" stored, a match gives index 2.
  const int index =
      RememberedAdapterIndex(store.value(kAdapterKey).toString().toStdString(), names);
  QComboBox* combo = parts_.window.ComboBox1();
  // Index 0 or a negative one leaves the combo box as it is; the upper bound guards against a box
  // with fewer items than the adapter list.
  if (index > 0 && index < combo->count()) {
    combo->setCurrentIndex(index);
    // Follows the index change, so the handler finds the restored choice in the combo box.
    parts_.handle([this] { parts_.adapters.ComboBox1Change(); });
  }
  // The stored text goes through RememberedHost together with the layout's default, so a first
  // run, with nothing stored, has a value to fall back on.
  auto restore_edit = [&](const char* name, const char* key, const char* fallback) {
    if (auto* edit = parts_.window.findChild<QLineEdit*>(name)) {
      edit->setText(
          Q(RememberedHost(store.value(key).toString().toStdString(), std::string(fallback))));
    }
  };
  restore_edit("Edit1", kFirstHostKey, form3_texts::kEdit1);
  restore_edit("Edit2", kLastHostKey, form3_texts::kEdit2);
}

void ScannerExtras::Remember() const {
  QSettings store = Store();
  const std::string adapter = ChosenAdapterName();
  // Without a valid choice the earlier adapter stays remembered instead of being overwritten by
  // nothing.
  if (!adapter.empty()) store.setValue(kAdapterKey, Q(adapter));
  if (auto* edit = parts_.window.findChild<QLineEdit*>("Edit1")) {
    store.setValue(kFirstHostKey, edit->text());
  }
  if (auto* edit = parts_.window.findChild<QLineEdit*>("Edit2")) {
    store.setValue(kLastHostKey, edit->text());
  }
  // Writes now rather than leaving it to the destructor or the event loop.
  store.sync();
}

// The caller deletes the menu; otherwise it lives as long as the window. Only the device commands
// depend on the row, the last three are always present.
QMenu* ScannerExtras::BuildMenu(int row) {
  auto* menu = new QMenu(&parts_.window);
  // Row 0 is the heading and -1 means no row. With 3 devices, rows 1 to 3 qualify. Testing row >=
  // 1 first keeps a negative number from turning into a huge unsigned one.
  const bool device = row >= 1 && static_cast<uint32_t>(row) <= parts_.scanner.DeviceCount();
  auto add = [&](const char* text, std::function<void()> action) {
    QAction* a = menu->addAction(QString::fromUtf8(text));
    // Every command goes through parts_.handle, like the heading and Enter callbacks. With this
    // object as context, the connection ends when it is destroyed.
    QObject::connect(a, &QAction::triggered, this,
                     [this, action = std::move(action)] { parts_.handle(action); });
  };
  if (device) {
    Scanner& s = parts_.scanner;
    add(kSetup, [&s, row] { s.OpenSetupPageOf(row); });
    add(kOpenWebPage, [&s, row] { s.OpenWebPageOf(row); });
    add(kLocate, [&s, row] { s.LocateRow(row); });
    // The list may have changed while the menu was open; a row that went copies nothing.
    add(kCopyAddress, [this, row] {
      // Taken once, so the size test and the access see the same list. Grid row 3 is devices[2],
      // because the heading takes row 0.
      const auto devices = parts_.scanner.Devices();
      if (static_cast<size_t>(row) <= devices.size()) {
        CopyText(devices[static_cast<size_t>(row - 1)].address);
      }
    });
    // Checks the row again for the same reason as the address command.
    add(kCopyRow, [this, row] {
      const auto devices = parts_.scanner.Devices();
      if (static_cast<size_t>(row) <= devices.size()) {
        CopyText(RowClipboardText(devices[static_cast<size_t>(row - 1)]));
      }
    });
    menu->addSeparator();
  }
  add(kExportList, [this] { ExportList(); });
  add(kLinkToAddress, [this] { LinkToAddress(); });
  add(kOpenDashboard, [this] { OpenDashboard(); });
  return menu;
}

void ScannerExtras::HeaderClicked(int col) {
  if (col < 0 || col > 2) return;  // the setup column has nothing to sort by
  // Compares with the previous column, so it must run before sort_column_ is updated. Clicks on 1,
  // 1, 2 sort column 1 ascending, column 1 descending, then column 2 ascending.
  sort_descending_ = col == sort_column_ ? !sort_descending_ : false;
  sort_column_ = col;
  parts_.scanner.SortList(col, sort_descending_);
}

void ScannerExtras::CopyText(const std::string& text) {
  QGuiApplication::clipboard()->setText(Q(text));
}

void ScannerExtras::ExportList() {
  if (!ask_export_path) return;
  const std::optional<QString> path = ask_export_path();
  if (!path) return;
  // Read after the dialog closes, so the export holds the list as it stands then, including
  // devices found while the user chose a name.
  const std::string csv = DeviceListCsv(parts_.scanner.Devices());
  // Writes to a temporary file that replaces the target only on commit(), so a failed export
  // leaves an existing file as it was.
  QSaveFile file(*path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) ||
      !file.commit()) {
    parts_.dialogs.MessageBox("The list could not be written to " + path->toStdString() + ".",
                              kExportTitle, Buttons::kOk, Icon::kError);
  }
}

void ScannerExtras::LinkToAddress() {
  if (!ask_address) return;
  const std::optional<QString> text = ask_address();
  if (!text) return;
  parts_.scanner.LinkToAddress(text->toStdString());
  // The scanner may have taken on a new address, so the button's hint is renewed at once.
  UpdateTargetLinkHint();
}

// Each argument is its own list entry, so an adapter name with spaces needs no quoting. Without a
// chosen adapter the option is left out entirely.
QStringList ScannerExtras::DashboardArguments() const {
  QStringList args{"serve"};
  const std::string adapter = ChosenAdapterName();
  if (!adapter.empty()) args << "--interface" << Q(adapter);
  return args;
}

void ScannerExtras::OpenDashboard() {
  // A program set by the caller wins; the search runs only when none was given.
  const QString program = dashboard_program.isEmpty() ? FindKvrctl() : dashboard_program;
  dashboard_->Open(program, DashboardArguments());
}

void ScannerExtras::UpdateTargetLinkHint() {
  parts_.window.SpeedButton15()->setToolTip(Q(TargetLinkHint(parts_.scanner.ProbeIp())));
}

bool ScannerExtras::eventFilter(QObject* watched, QEvent* event) {
  // The address changes with every probe, so the hint is brought up to date as it is shown.
  if (watched == parts_.window.SpeedButton15() && event->type() == QEvent::ToolTip) {
    // The event is then passed on unconsumed, so Qt goes on to show the tooltip with the text just
    // set.
    UpdateTargetLinkHint();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kvr
