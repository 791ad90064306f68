/*
 * Ties the scanner window's grid, buttons and range fields to ScannerTools, which decides what
 * each action does. The constructor creates the clipboard and dashboard launcher, passes them to
 * the tools and then installs the handlers; the destructor takes the grid's handlers off again.
 * Header clicks, key actions and menu entries run through parts_.handle, so their failures are
 * treated like those of the window's own events. Text crosses between QString and UTF-8
 * std::string at this border.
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

#include "discovery/scanner.h"
#include "runtime/dialogs.h"
#include "runtime/form3_controls.h"
#include "shell/dashboard_launcher.h"
#include "shell/form3.h"
#include "shell/widgets.h"

namespace kvr {
namespace {

QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string U(const QString& s) {
  return s.toUtf8().toStdString();
}

// Qt's settings store: an INI file in the user's configuration folder.
class SettingsStoreQt : public SettingsStore {
 public:
  SettingsStoreQt()
      : store_(QSettings::NativeFormat, QSettings::UserScope, ScannerTools::kSettingsOrganization,
               ScannerTools::kSettingsApplication) {}
  std::string Value(std::string_view key) const override {
    // A key that was never stored reads as an empty string.
    return U(store_.value(Q(std::string(key))).toString());
  }
  void SetValue(std::string_view key, std::string_view value) override {
    store_.setValue(Q(std::string(key)), Q(std::string(value)));
  }
  void Sync() override { store_.sync(); }

 private:
  QSettings store_;
};

bool SaveWhole(const std::string& path, const std::string& bytes) {
  // QSaveFile writes to a temporary file and puts it in place on commit(). If opening or a full
  // write fails, the && chain never reaches commit(), and a file already at that path stays as it
  // was.
  QSaveFile file(Q(path));
  return file.open(QIODevice::WriteOnly) &&
         file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
             static_cast<qint64>(bytes.size()) &&
         file.commit();
}

class ClipboardQt : public Clipboard {
 public:
  void SetText(std::string_view text) override {
    QGuiApplication::clipboard()->setText(Q(std::string(text)));
  }
};

}  // namespace

// Order matters here: parts_ is initialised first because the launcher takes parts_.url, and
// tools_ is built last, in the body, because it takes the clipboard and the launcher. Members are
// destroyed in reverse, so the tools go before what they use.
ScannerExtras::ScannerExtras(Parts parts)
    : parts_(std::move(parts)),
      clipboard_(std::make_unique<ClipboardQt>()),
      dashboard_(std::make_unique<DashboardLauncher>(parts_.url, [this](const std::string& text) {
        parts_.dialogs.MessageBox(text, kDashboardTitle, Buttons::kOk, Icon::kError);
      })) {
  Form3& w = parts_.window;
  tools_ = std::make_unique<ScannerTools>(ScannerTools::Ports{
      parts_.view, parts_.scanner, parts_.adapters, parts_.dialogs, *clipboard_, *dashboard_,
      [&w](int index) { w.ComboBox1()->setCurrentIndex(index); }, SaveWhole});
  TextGrid* grid = w.StringGrid1();
  // Either field may be null if the window has no such edit, hence the checks where they are used
  // below.
  QLineEdit* edit1 = w.findChild<QLineEdit*>(form3::kFirstHostEdit);
  QLineEdit* edit2 = w.findChild<QLineEdit*>(form3::kLastHostEdit);

  // Sorting by the header; a new scan lists in scan order again.
  grid->SetHeaderClickHandler(
      [this](int col) { parts_.handle([this, col] { tools_->HeaderClicked(col); }); });
  // With `this` as context, Qt drops the connection when this object is destroyed.
  QObject::connect(w.SpeedButton25(), &QToolButton::clicked, this,
                   [this] { tools_->ScanStarted(); });

  // The menus.
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(grid, &QWidget::customContextMenuRequested, this, [this, grid](QPoint pos) {
    // Below the last row this is -1, and the menu then has no row actions.
    const int row = grid->rowAt(pos.y());
    // exec() blocks until the menu closes, after which the pointer deletes it. Left to its parent
    // alone, each menu would live as long as the window.
    std::unique_ptr<QMenu> menu(BuildMenu(row));
    menu->exec(grid->viewport()->mapToGlobal(pos));
  });

  // Tooltips.
  grid->SetCellHintSource([this](int col, int row) { return Q(tools_->CellHint(col, row)); });
  w.SpeedButton15()->installEventFilter(this);
  UpdateTargetLinkHint();

  // Keyboard: Enter in a range field scans, Enter on a row opens its setup page, and Tab walks
  // every control in reading order, the buttons included (a click still takes no focus).
  for (QLineEdit* edit : {edit1, edit2}) {
    if (!edit) continue;
    // Going through the button's click() runs everything connected to it, ScanStarted included,
    // and does nothing while the button is disabled.
    QObject::connect(edit, &QLineEdit::returnPressed, this,
                     [this] { parts_.window.SpeedButton25()->click(); });
  }
  grid->SetEnterHandler(
      [this](int row) { parts_.handle([this, row] { parts_.scanner.OpenSetupPageOf(row); }); });
  grid->SetCopyHandler([this] { parts_.handle([this] { tools_->CopyCurrentCell(); }); });
  for (QToolButton* b : {w.SpeedButton5(), w.SpeedButton25(), w.SpeedButton15()}) {
    b->setFocusPolicy(Qt::TabFocus);
  }
  QWidget* order[] = {w.ComboBox1(),     w.SpeedButton5(),  edit1, edit2,
                      w.SpeedButton25(), w.SpeedButton15(), grid};
  // Seven entries make six neighbouring pairs. A pair with a missing edit is skipped, so the order
  // Qt already has stays in force there.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    if (order[i] && order[i + 1]) QWidget::setTabOrder(order[i], order[i + 1]);
  }

  ask_export_path = [this]() -> std::optional<QString> {
    const QString path =
        QFileDialog::getSaveFileName(&parts_.window, ScannerTools::kExportTitle,
                                     ScannerTools::kExportDefaultName, "CSV files (*.csv)");
    // A cancelled file dialog returns an empty path.
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  ask_address = [this]() -> std::optional<QString> {
    bool ok = false;
    const QString text =
        QInputDialog::getText(&parts_.window, kLinkToAddress, ScannerTools::kAddressPrompt,
                              QLineEdit::Normal, QString(), &ok);
    // `ok` tells Cancel from an accepted empty field: the first gives no value, the second an
    // empty string.
    if (!ok) return std::nullopt;
    return text.trimmed();
  };
  // The tools ask through whatever is set here when they run.
  tools_->ask_export_path = [this]() -> std::optional<std::string> {
    // With no function set, the question counts as cancelled.
    if (!ask_export_path) return std::nullopt;
    const std::optional<QString> path = ask_export_path();
    if (!path) return std::nullopt;
    return U(*path);
  };
  tools_->ask_address = [this]() -> std::optional<std::string> {
    if (!ask_address) return std::nullopt;
    const std::optional<QString> text = ask_address();
    if (!text) return std::nullopt;
    return U(*text);
  };
}

ScannerExtras::~ScannerExtras() {
  // The grid belongs to the window and its handlers capture this object, so they are cleared here;
  // otherwise a later click or key press would call into a destroyed object.
  parts_.window.StringGrid1()->SetHeaderClickHandler({});
  parts_.window.StringGrid1()->SetEnterHandler({});
  parts_.window.StringGrid1()->SetCopyHandler({});
  parts_.window.StringGrid1()->SetCellHintSource({});
  parts_.window.SpeedButton15()->removeEventFilter(this);
  dashboard_->Stop();
}

void ScannerExtras::Restore(const SettingsStore* store) {
  SettingsStoreQt own;
  const SettingsStore& from = store ? *store : own;
  // `from` is captured by reference and may refer to the local `own`, so handle has to run the
  // function before it returns.
  parts_.handle([this, &from] { tools_->Restore(from); });
}

void ScannerExtras::Remember(SettingsStore* store) const {
  SettingsStoreQt own;
  tools_->Remember(store ? *store : own);
}

QMenu* ScannerExtras::BuildMenu(int row) {
  auto* menu = new QMenu(&parts_.window);
  for (ScannerTools::MenuEntry& entry : tools_->Menu(row)) {
    // An entry with an empty text stands for a separator.
    if (entry.text.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(Q(entry.text));
    QObject::connect(a, &QAction::triggered, this, [this, action = std::move(entry.action)] {
      // Copied when the entry is chosen, not when the menu is built, so a program path set in
      // between still counts.
      tools_->dashboard_program = U(dashboard_program);
      parts_.handle(action);
      UpdateTargetLinkHint();
    });
  }
  return menu;
}

QStringList ScannerExtras::DashboardArguments() const {
  QStringList args;
  for (const std::string& a : tools_->DashboardArguments()) args << Q(a);
  return args;
}

void ScannerExtras::UpdateTargetLinkHint() {
  parts_.window.SpeedButton15()->setToolTip(Q(tools_->TargetLinkHint()));
}

bool ScannerExtras::eventFilter(QObject* watched, QEvent* event) {
  // The address changes with every probe, so the hint is brought up to date as it is shown.
  if (watched == parts_.window.SpeedButton15() && event->type() == QEvent::ToolTip) {
    UpdateTargetLinkHint();
  }
  // The event is not consumed, so the button goes on to show the tooltip text that was just set.
  return QObject::eventFilter(watched, event);
}

}  // namespace kvr
