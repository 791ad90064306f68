#include "shell/application.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QToolButton>

#include "desktop/desktop_logic.h"
#include "discovery/scanner.h"
#include "host/network_adapters.h"
#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "setup_page/setup_page.h"
#include "shell/dialogs_qt.h"
#include "shell/form1.h"
#include "shell/form3.h"
#include "shell/form_view_qt.h"
#include "shell/scanner_extras.h"
#include "shell/url_opener_qt.h"
#include "shell/widgets.h"
#include "shell/window_log.h"

namespace kvr {
namespace {

// Uses the area left free by task bars and docks. With a free area of 1920x1040 at the origin and
// a 700x460 widget, the centre is (959, 519) and the widget moves to (609, 289). Without a primary
// screen the widget stays where it is.
void CentreOnScreen(QWidget* w) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

}  // namespace

Application::Application(Platform platform, LogMirror* mirror) : platform_(std::move(platform)) {
  CheckPlatform(platform_);
  if (!platform_.url) platform_.url = std::make_unique<UrlOpenerQt>();

  // The scanner window and, during its creation, its FormCreate.
  form3_ = std::make_unique<Form3>();
  view3_ = std::make_unique<FormViewQt>(form3_.get());
  log3_ = std::make_unique<WindowLog>(form3_->Memo1(), form3::kWindow, mirror);
  if (!platform_.scanner_dialogs) {
    platform_.scanner_dialogs = std::make_unique<DialogsQt>(form3_.get());
  }
  Dialogs& dialogs3 = *platform_.scanner_dialogs;
  logic3_ = std::make_unique<ScannerWindowLogic>(
      session_, platform_, WindowParts{*view3_, *log3_, dialogs3},
      [this](const std::string& address) { OpenSetupPage(address); });
  host_ = logic3_->host.get();
  scanner_ = logic3_->scanner.get();
  // The window is not shown yet, so nothing has been drawn without the logic's colours.
  form3_->StringGrid1Painter()->SetStyleSource(
      [this](int col, int row) { return scanner_->StringGrid1DrawCell(col, row); });

  // The setup page, hidden until a device's "Setup" cell is double-clicked.
  // A window of its own, kept over the scanner window while shown.
  form1_ = std::make_unique<Form1>(form3_.get());
  view1_ = std::make_unique<FormViewQt>(form1_.get());
  log1_ = std::make_unique<WindowLog>(form1_->Memo1(), form1::kWindow, mirror);
  if (!platform_.setup_dialogs) {
    platform_.setup_dialogs = std::make_unique<DialogsQt>(form1_.get());
  }
  setup_ = MakeSetupPageLogic(session_, platform_,
                              WindowParts{*view1_, *log1_, *platform_.setup_dialogs});

  BindScannerWindow();
  BindSetupPage();

  // Sorting, menus, hints, keyboard, the remembered adapter and range, the dashboard.
  extras_ = std::make_unique<ScannerExtras>(ScannerExtras::Parts{
      *form3_, *view3_, *scanner_, *host_, *platform_.url, dialogs3,
      [&dialogs3](const std::function<void()>& handler) { Handle(dialogs3, handler); }});
  if (platform_.remembers_choices) extras_->Restore(platform_.settings.get());
}

Application::~Application() {
  // The adapter and range are kept for the next run; the dashboard server ends with the program.
  if (platform_.remembers_choices) extras_->Remember(platform_.settings.get());
  extras_.reset();
  // Handlers must not run into logic that is going away.
  form3_->SetActivateHandler({});
  form1_->SetActivateHandler({});
  form3_->StringGrid1Painter()->SetStyleSource({});
  form3_->StringGrid1()->SetDoubleClickHandler({});
}

void Application::Handle(Dialogs& dialogs, const std::function<void()>& handler) {
  RunHandler(dialogs, handler);
}

void Application::BindScannerWindow() {
  Form3& w = *form3_;
  // The lambdas below capture the object this reference names, not a local copy, so they stay
  // valid after the function returns.
  Dialogs& d = *platform_.scanner_dialogs;
  // A choice from the list and an edit of the text are both a change.
  QObject::connect(w.ComboBox1(), &QComboBox::activated, w.ComboBox1(),
                   [this, &d] { Handle(d, [this] { host_->ComboBox1Change(); }); });
  // textEdited fires for typing but not for setText, so text set by the program does not run the
  // handler.
  QObject::connect(w.ComboBox1()->lineEdit(), &QLineEdit::textEdited, w.ComboBox1(),
                   [this, &d] { Handle(d, [this] { host_->ComboBox1Change(); }); });
  QObject::connect(w.SpeedButton5(), &QToolButton::clicked, w.SpeedButton5(),
                   [this, &d] { Handle(d, [this] { host_->SpeedButton5Click(); }); });
  QObject::connect(w.SpeedButton25(), &QToolButton::clicked, w.SpeedButton25(),
                   [this, &d] { Handle(d, [this] { scanner_->SpeedButton25Click(); }); });
  QObject::connect(w.SpeedButton15(), &QToolButton::clicked, w.SpeedButton15(),
                   [this, &d] { Handle(d, [this] { scanner_->SpeedButton15Click(); }); });
  w.StringGrid1()->SetDoubleClickHandler(
      [this, &d] { Handle(d, [this] { scanner_->StringGrid1DblClick(); }); });
  w.SetActivateHandler([this, &d] { Handle(d, [this] { scanner_->FormActivate(); }); });
}

void Application::BindSetupPage() {
  Form1& w = *form1_;
  Dialogs& d = *platform_.setup_dialogs;
  w.SetActivateHandler([this, &d] { Handle(d, [this] { setup_->FormActivate(); }); });
  // However the page ends (title bar, or the dialog's own close), the session ends with it.
  QObject::connect(&w, &QDialog::finished, &w,
                   [this, &d] { Handle(d, [this] { setup_->FormClose(); }); });
  QObject::connect(w.CheckBox1(), &QCheckBox::clicked, w.CheckBox1(),
                   [this, &d] { Handle(d, [this] { setup_->CheckBox1Click(); }); });
  using Click = void (SetupPage::*)();
  // Pairs each picture number with its member function, so one loop can make all the connections.
  const std::pair<int, Click> images[] = {
      {1, &SetupPage::Image1Click},   {2, &SetupPage::Image2Click},   {3, &SetupPage::Image3Click},
      {4, &SetupPage::Image4Click},   {5, &SetupPage::Image5Click},   {6, &SetupPage::Image6Click},
      {7, &SetupPage::Image7Click},   {8, &SetupPage::Image8Click},   {9, &SetupPage::Image9Click},
      {10, &SetupPage::Image10Click}, {11, &SetupPage::Image11Click},
  };
  for (const auto& [n, click] : images) {
    PictureButton* image = w.Image(n);
    // The copy "click = click" is needed because C++17 does not let a lambda capture a structured
    // binding directly.
    QObject::connect(image, &PictureButton::clicked, image, [this, &d, click = click] {
      Handle(d, [this, click] { (setup_.get()->*click)(); });
    });
  }
}

void Application::Show() {
  CentreOnScreen(form3_.get());
  form3_->show();
  form3_->activateWindow();
}

void Application::OpenSetupPage(const std::string& address) {
  if (form1_->isVisible()) return;  // one showing at a time
  // Stored before exec, because showing the page activates it and FormActivate then runs inside
  // exec's nested event loop. A call made while the page is visible returns earlier and leaves the
  // current address alone.
  session_.SelectedDeviceIp = address;
  CentreOnScreen(form1_.get());
  form1_->exec();
  // Control goes back to the scanner window, whose activation handler runs again.
  form3_->activateWindow();
}

}  // namespace kvr
