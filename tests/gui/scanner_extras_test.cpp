// The scanner window's list tools on the offscreen platform: sorting by the header, the row and
// list menus against kvr-sim on loopback, hints, keyboard paths, the adapter and range kept across
// two runs, and the fleet dashboard started as a child program (a fake one here).

#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "desktop/scanner_tools.h"
#include "discovery/scanner.h"
#include "runtime/form3_controls.h"
#include "runtime/launch_page.h"
#include "runtime/tcp_client_qt.h"
#include "shell/dashboard_launcher.h"
#include "shell/form1.h"
#include "shell/form3.h"
#include "shell/scanner_extras.h"
#include "shell/widgets.h"
#include "tests/gui/gui_support.h"
#include "tests/support/sim_process.h"

namespace kvr {
namespace {

using gui_test::Adapter;
using testing::SimProcess;

// The dot at the end lets a host number be appended directly. On Linux the whole 127.x.x.x range
// is loopback, so each simulated device can have an address of its own without any set-up.
constexpr const char* kNet = "127.0.18.";
// What the stand-in server prints as its address.
constexpr const char* kFakeDashboardUrl = "http://127.0.0.1:8420/#token=0123456789abcdef";
// This must stay equal to the end of kFakeDashboardUrl, because the dashboard test looks for it in
// the page's path to prove that the path does not give it away.
constexpr const char* kFakeToken = "0123456789abcdef";

// A file that cannot be opened reads as an empty string, so a missing page shows up as a failed
// comparison and not as a crash.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The address a launch page moves the browser on to (its refresh), empty when it has none.
std::string PageTarget(const std::string& page) {
  const std::string start = "content=\"0;url=";
  const size_t at = page.find(start);
  if (at == std::string::npos) return {};
  const size_t end = page.find('"', at + start.size());
  return end == std::string::npos ? std::string()
                                  : page.substr(at + start.size(), end - at - start.size());
}

// Output from child processes and network replies reach the program as Qt events on this thread,
// so the wait has to keep handling events; sleeping alone would never deliver them.
bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// The host number becomes the last byte in hexadecimal: 9 gives a final 09 and 100 gives 64. It
// must lie between 0 and 255 to stay within two digits.
std::string Mac(int host) {
  char text[32];
  std::snprintf(text, sizeof text, "02:5E:91:00:12:%02X", host);
  return text;
}

// The device's MAC is derived from its host number, so a test can tell from a MAC which device a
// list entry came from. Tests keep the returned pointer for as long as the device has to answer.
std::unique_ptr<SimProcess> StartSim(int host, std::vector<std::string> args) {
  args.insert(args.end(), {"--mac", Mac(host)});
  auto sim = std::make_unique<SimProcess>(kNet + std::to_string(host), args);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(sim->Started()) << sim->Output();
  return sim;
}

// GoogleTest makes a new fixture for each test, so each one starts with an empty settings folder,
// while several programs started within one test share it. The test of remembered choices relies
// on both.
class ScannerExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test::EnsureApp();
    ASSERT_TRUE(settings_dir_.isValid());
    // Both formats are redirected, so neither the settings of the user running the tests nor those
    // left by another test can influence a run. This must happen before any program is started.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir_.path());
  }

  // The program with a real TCP client for the scanner window, so that it reaches kvr-sim.
  std::unique_ptr<Application> Start(std::vector<RawAdapter> adapters, bool remember = false) {
    Platform p = gui_test::MakePlatform(std::move(adapters), {0, 0, 9}, &parts);
    // Assigning here destroys the refusing client made by MakePlatform, so parts.scanner_tcp no
    // longer points at a live object and must not be used in this fixture.
    p.scanner_tcp = std::make_unique<TcpClientQt>(*p.loop);
    p.remembers_choices = remember;
    return std::make_unique<Application>(std::move(p));
  }
  std::unique_ptr<Application> Start() {
    return Start({Adapter("lab", std::string(kNet) + "1", kIfTypeEthernet)});
  }

  // Column first, then row, as in TextGrid::CellText.
  static std::string Cell(Application& app, int col, int row) {
    return app.ScannerWindow().StringGrid1()->CellText(col, row).toStdString();
  }
  static std::vector<std::string> AddressColumn(Application& app) {
    std::vector<std::string> out;
    // Row 0 holds the headers, so the devices fill rows 1 to DeviceCount().
    for (uint32_t r = 1; r <= app.ScannerLogic().DeviceCount(); ++r) {
      out.push_back(Cell(app, 0, static_cast<int>(r)));
    }
    return out;
  }
  // Triggers the menu entry `text` of the menu for `row`.
  static void Choose(Application& app, int row, const char* text) {
    // The caller owns the menu that BuildMenu returns. It is never shown: triggering the action
    // runs the same handler that a click on the entry would.
    std::unique_ptr<QMenu> menu(app.ScannerWindowExtras().BuildMenu(row));
    for (QAction* a : menu->actions()) {
      if (a->text() == QString::fromUtf8(text)) {
        a->trigger();
        // Leaving at the first match also avoids touching the menu's other actions after the
        // handler has run.
        return;
      }
    }
    // This marks the test as failed but lets it go on, so the checks after a missing entry may
    // fail as well.
    ADD_FAILURE() << "no menu entry " << text << " for row " << row;
  }
  static std::vector<std::string> MenuTexts(Application& app, int row) {
    std::unique_ptr<QMenu> menu(app.ScannerWindowExtras().BuildMenu(row));
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) {
      // Separators are left out, so the expected lists name only the entries that can be chosen.
      if (!a->isSeparator()) out.push_back(a->text().toStdString());
    }
    return out;
  }
  static void LinkTo(Application& app, const std::string& address) {
    // The hook replaces the question to the user. It captures the address by value because it
    // stays installed after this function has returned.
    app.ScannerWindowExtras().ask_address = [address] { return QString::fromStdString(address); };
    // Row 0 is no device, and its menu still offers the list's own entries. Callers read the
    // device count right after this, so the link has to be finished when trigger() returns.
    Choose(app, 0, ScannerExtras::kLinkToAddress);
  }
  static void ClickHeader(Application& app, int col) {
    TextGrid* grid = app.ScannerWindow().StringGrid1();
    QTableView* header = nullptr;
    // The header that takes clicks is a separate table view inside the grid, so a click sent to
    // the grid's own viewport would not reach it.
    for (QTableView* v : grid->findChildren<QTableView*>()) {
      if (v != grid) header = v;
    }
    ASSERT_NE(header, nullptr);
    // The horizontal middle of the column: one that starts at 100 and is 60 wide is clicked at
    // 130. The columns of the two views must line up for this to hit the right one.
    const int x = grid->columnViewportPosition(col) + grid->columnWidth(col) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, 8));
  }
  static void DoubleClickHeader(Application& app, int col) {
    TextGrid* grid = app.ScannerWindow().StringGrid1();
    QTableView* header = nullptr;
    for (QTableView* v : grid->findChildren<QTableView*>()) {
      if (v != grid) header = v;
    }
    ASSERT_NE(header, nullptr);
    const int x = grid->columnViewportPosition(col) + grid->columnWidth(col) / 2;
    // As the window system delivers a double-click: press, release, press, double-click, release.
    QWidget* surface = header->viewport();
    const QPoint at(x, 8);
    QTest::mousePress(surface, Qt::LeftButton, {}, at);
    QTest::mouseRelease(surface, Qt::LeftButton, {}, at);
    QTest::mousePress(surface, Qt::LeftButton, {}, at);
    // The event is built by hand so that it comes directly after the second press. It needs the
    // local and the global position, and sendEvent delivers it before returning, so it can live on
    // the stack.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(at), surface->mapToGlobal(QPointF(at)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &dbl);
    QTest::mouseRelease(surface, Qt::LeftButton, {}, at);
  }

  QTemporaryDir settings_dir_;
  gui_test::TestParts parts;
};

TEST_F(ScannerExtrasTest, LinkToAddressListsDevicesAndTheHeaderSortsAddressesNumerically) {
  auto a = StartSim(100, {"--model", "0xB0", "--location", "Roof"});
  auto b = StartSim(9, {"--model", "0xB7", "--location", "Attic"});
  auto c = StartSim(20, {"--model", "0xB0", "--location", "Boiler"});
  auto app = Start();
  // The hosts are linked out of order on purpose, because the list first keeps the order in which
  // devices were linked.
  for (int host : {100, 9, 20}) LinkTo(*app, kNet + std::to_string(host));
  // The number of message boxes is printed on failure, since a link that was refused or failed may
  // have shown one.
  ASSERT_EQ(app->ScannerLogic().DeviceCount(), 3u) << parts.scanner_dialogs->shown.size();
  EXPECT_EQ(AddressColumn(*app),
            (std::vector<std::string>{"127.0.18.100", "127.0.18.9", "127.0.18.20"}));

  ClickHeader(*app, 0);
  EXPECT_EQ(AddressColumn(*app),
            (std::vector<std::string>{"127.0.18.9", "127.0.18.20", "127.0.18.100"}));
  EXPECT_EQ(Cell(*app, 2, 1).substr(0, 5), "Attic");  // the whole row moved
  // A second click on the same header reverses the order.
  ClickHeader(*app, 0);
  EXPECT_EQ(AddressColumn(*app),
            (std::vector<std::string>{"127.0.18.100", "127.0.18.20", "127.0.18.9"}));
  // By location the rows read Attic, Boiler, Roof, which are hosts 9, 20 and 100.
  ClickHeader(*app, 2);  // another column starts ascending
  EXPECT_EQ(AddressColumn(*app),
            (std::vector<std::string>{"127.0.18.9", "127.0.18.20", "127.0.18.100"}));

  // Each device's link data moved with its row.
  const auto devices = app->ScannerLogic().Devices();
  ASSERT_EQ(devices.size(), 3u);
  // Devices() follows the order of the rows, so after the last sort its first entry must be host 9
  // with that device's own MAC.
  EXPECT_EQ(devices[0].mac, Mac(9));
  EXPECT_EQ(devices[2].mac, Mac(100));
}

TEST_F(ScannerExtrasTest, HeaderDoubleClickActsOnTheDeviceThatWasCurrent) {
  auto a = StartSim(100, {"--model", "0xB0", "--location", "Roof"});
  auto b = StartSim(9, {"--model", "0xB7", "--location", "Attic"});
  auto c = StartSim(20, {"--model", "0xB0", "--location", "Boiler"});
  auto app = Start();
  for (int host : {100, 9, 20}) LinkTo(*app, kNet + std::to_string(host));
  ASSERT_EQ(app->ScannerLogic().DeviceCount(), 3u);
  TextGrid* grid = app->ScannerWindow().StringGrid1();
  // The locator cell of 127.0.18.100, first in the list.
  grid->setCurrentCell(1, 2);
  DoubleClickHeader(*app, 0);
  // The first click sorted by address; the device stayed current and the double-click located it.
  EXPECT_EQ(AddressColumn(*app),
            (std::vector<std::string>{"127.0.18.9", "127.0.18.20", "127.0.18.100"}));
  EXPECT_EQ(grid->currentRow(), 3);
  EXPECT_EQ(grid->currentColumn(), 2);
  // The probe address shows which device was really contacted, whatever the grid displays.
  EXPECT_EQ(app->ScannerLogic().ProbeIp(), "127.0.18.100");
  EXPECT_EQ(
      app->ScannerWindow().findChild<StatusBar*>(form3::kStatusBar1)->PanelText(0).toStdString(),
      "Set Locator done!");
}

TEST_F(ScannerExtrasTest, CtrlCInTheListCopiesTheCurrentCell) {
  auto sim = StartSim(5, {"--model", "0xB0", "--location", "Pump room"});
  auto app = Start();
  LinkTo(*app, std::string(kNet) + "5");
  ASSERT_EQ(app->ScannerLogic().DeviceCount(), 1u);
  TextGrid* grid = app->ScannerWindow().StringGrid1();
  for (int col : {0, 2}) {
    grid->setCurrentCell(1, col);
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), Cell(*app, col, 1)) << col;
  }
  // A row without a device copies nothing.
  QGuiApplication::clipboard()->setText("kept");
  // The list holds one device, in row 1, so row 3 is an empty row of the grid.
  grid->setCurrentCell(3, 0);
  QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
}

TEST_F(ScannerExtrasTest, RowMenuLocatesCopiesAndOpensTheDevice) {
  auto sim = StartSim(5, {"--model", "0xB0", "--location", "Pump room"});
  auto app = Start();
  LinkTo(*app, std::string(kNet) + "5");
  ASSERT_EQ(app->ScannerLogic().DeviceCount(), 1u);

  EXPECT_EQ(
      MenuTexts(*app, 1),
      (std::vector<std::string>{"Setup...", "Open web page", "Locate", "Copy address", "Copy row",
                                "Export list...", "Link to address...", "Open fleet dashboard"}));
  // Below the list there is no device: only the list's own entries.
  EXPECT_EQ(MenuTexts(*app, 2), (std::vector<std::string>{"Export list...", "Link to address...",
                                                          "Open fleet dashboard"}));

  Choose(*app, 1, ScannerExtras::kLocate);
  // The status text may arrive after the menu action has returned, so it is waited for and not
  // read at once.
  EXPECT_TRUE(WaitUntil([&] {
    return app->ScannerWindow().findChild<StatusBar*>(form3::kStatusBar1)->PanelText(0) ==
           "Set Locator done!";
  }));

  Choose(*app, 1, ScannerExtras::kCopyAddress);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "127.0.18.5");
  Choose(*app, 1, ScannerExtras::kCopyRow);
  // The copied row is separated by tabs, and holds address, model and location; the text of the
  // Setup column is not part of it.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "127.0.18.5\tkVR-M410[4DI/3DO]\tPump room");

  Choose(*app, 1, ScannerExtras::kOpenWebPage);
  EXPECT_EQ(parts.url->opened, (std::vector<std::string>{"http://127.0.18.5"}));

  // The Setup entry opens the page and returns only when it is closed, so the close is queued
  // before the entry is chosen.
  QTimer::singleShot(0, &app->SetupWindow(), [&] { app->SetupWindow().close(); });
  Choose(*app, 1, ScannerExtras::kSetup);
  EXPECT_EQ(app->Session().SelectedDeviceIp, "127.0.18.5");
}

TEST_F(ScannerExtrasTest, ExportWritesTheListWithMacAndFirmwareFromTheLinkReplies) {
  // The values are picked for the CSV rules. "=1+2" gets a leading apostrophe so that a
  // spreadsheet takes it as text and not as a formula, "Hall, east" is quoted because of its
  // comma, and firmware 1.7 is written as V01.07.
  auto a = StartSim(7, {"--model", "0xB0", "--location", "=1+2", "--firmware", "1.7"});
  auto b = StartSim(3, {"--model", "0xB7", "--location", "Hall, east", "--firmware", "2.9"});
  auto app = Start();
  LinkTo(*app, std::string(kNet) + "7");
  LinkTo(*app, std::string(kNet) + "3");
  ASSERT_EQ(app->ScannerLogic().DeviceCount(), 2u);

  QTemporaryDir out;
  const QString path = out.filePath("devices.csv");
  // The hook stands in for the file dialog. It stays installed until it is replaced further down.
  app->ScannerWindowExtras().ask_export_path = [path] { return path; };
  Choose(*app, 0, ScannerExtras::kExportList);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // A byte-order mark first, so that spreadsheet programs read the text as UTF-8.
  EXPECT_EQ(file.readAll().toStdString(),
            "\xEF\xBB\xBF"
            "address,model,location,mac,firmware\r\n"
            "127.0.18.7,kVR-M410[4DI/3DO],'=1+2,02:5E:91:00:12:07,V01.07\r\n"
            "127.0.18.3,kVR-M470[8Thermo],\"Hall, east\",02:5E:91:00:12:03,V02.09\r\n");

  // A place that cannot be written is said so; nothing is left behind.
  app->ScannerWindowExtras().ask_export_path = [&out] {
    // The folder does not exist, so the file cannot be created there.
    return out.filePath("missing-dir/devices.csv");
  };
  Choose(*app, 0, ScannerExtras::kExportList);
  ASSERT_FALSE(parts.scanner_dialogs->shown.empty());
  EXPECT_EQ(parts.scanner_dialogs->shown.back().title, "Export list");
}

TEST_F(ScannerExtrasTest, RefusedScanLeavesNothingToExportAndTargetLinkFillsTheFirstRow) {
  auto a = StartSim(7, {"--model", "0xB0", "--location", "Pump"});
  auto b = StartSim(3, {"--model", "0xB7", "--location", "Hall"});
  auto app = Start();
  LinkTo(*app, std::string(kNet) + "7");
  LinkTo(*app, std::string(kNet) + "3");
  ASSERT_EQ(app->ScannerLogic().DeviceCount(), 2u);

  Form3& w = app->ScannerWindow();
  w.findChild<QLineEdit*>(form3::kFirstHostEdit)->setText("9");
  w.findChild<QLineEdit*>(form3::kLastHostEdit)->setText("3");
  // Cleared so that the count below covers the refused scan alone.
  parts.scanner_dialogs->shown.clear();
  // The range runs from 9 to 3, which the scan refuses with its box. The list is emptied all the
  // same, as the blank cell below shows.
  QTest::mouseClick(w.SpeedButton25(), Qt::LeftButton);
  ASSERT_EQ(parts.scanner_dialogs->shown.size(), 1u);
  EXPECT_EQ(parts.scanner_dialogs->shown[0].text, "IP range Error!!");
  EXPECT_EQ(Cell(*app, 0, 1), "");

  // No row of the emptied grid offers a device, and the export holds none.
  EXPECT_EQ(MenuTexts(*app, 1), (std::vector<std::string>{"Export list...", "Link to address...",
                                                          "Open fleet dashboard"}));
  QTemporaryDir out;
  const QString path = out.filePath("devices.csv");
  // The export runs on an empty list, and the file is still written, with its header line.
  app->ScannerWindowExtras().ask_export_path = [path] { return path; };
  Choose(*app, 0, ScannerExtras::kExportList);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The header line alone.
  EXPECT_EQ(file.readAll().toStdString(), DeviceListCsv({}));

  // "Target Link" probes where the last link ended and lists that device in the first row.
  QTest::mouseClick(w.SpeedButton15(), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return app->ScannerLogic().DeviceCount() == 1; }));
  EXPECT_EQ(Cell(*app, 0, 1), "127.0.18.3");
  EXPECT_EQ(Cell(*app, 3, 1), "Setup");
  // The list had two rows before the scan; the blank second and third rows show that nothing of it
  // came back with the new device.
  EXPECT_EQ(Cell(*app, 0, 2), "");
  EXPECT_EQ(Cell(*app, 0, 3), "");
  const auto devices = app->ScannerLogic().Devices();
  ASSERT_EQ(devices.size(), 1u);
  // The MAC belongs to host 3, so the entry was filled from the new reply and not from the first
  // row of the old list.
  EXPECT_EQ(devices[0].mac, Mac(3));
}

TEST_F(ScannerExtrasTest, LinkToAddressRefusesTextThatIsNoAddress) {
  auto app = Start();
  LinkTo(*app, "127.0.18");
  ASSERT_EQ(parts.scanner_dialogs->shown.size(), 1u);
  EXPECT_EQ(parts.scanner_dialogs->shown[0].title, "Device Link");
  EXPECT_EQ(app->ScannerLogic().ProbeIp(), "0.0.0.0");
  EXPECT_EQ(app->ScannerLogic().DeviceCount(), 0u);
}

TEST_F(ScannerExtrasTest, HintsSayWhatADoubleClickDoesAndWhereTargetLinkProbes) {
  auto app = Start();
  Form3& w = app->ScannerWindow();
  w.show();
  TextGrid* grid = w.StringGrid1();
  grid->SetCellText(0, 1, "127.0.18.44");
  // A help event sent straight to the viewport asks for the hint at once, without waiting for the
  // mouse to rest there. model()->index takes the row first, unlike SetCellText.
  auto hint_at = [&](int col, int row) {
    const QRect cell = grid->visualRect(grid->model()->index(row, col));
    QHelpEvent help(QEvent::ToolTip, cell.center(), grid->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(grid->viewport(), &help);
    return QToolTip::text().toStdString();
  };
  EXPECT_EQ(hint_at(0, 1), DoubleClickHint(0));
  EXPECT_EQ(hint_at(2, 1), DoubleClickHint(2));
  EXPECT_EQ(hint_at(3, 1), DoubleClickHint(3));
  EXPECT_EQ(w.StringGrid1()->toolTip(), "Device List");  // the grid's own hint is kept

  // The link fails, yet its address becomes the one that "Target Link" probes next, and the
  // button's hint has to name it.
  LinkTo(*app, "127.0.18.77");  // nothing listens there
  QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), w.SpeedButton15()->mapToGlobal(QPoint(2, 2)));
  // The hint is read after this event, so it may be brought up to date either when the link ends
  // or when the hint is asked for.
  QCoreApplication::sendEvent(w.SpeedButton15(), &help);
  EXPECT_EQ(w.SpeedButton15()->toolTip(), "Probe 127.0.18.77 again");
  w.hide();
}

TEST_F(ScannerExtrasTest, EnterInARangeFieldStartsTheScan) {
  auto app = Start();
  Form3& w = app->ScannerWindow();
  for (const char* name : {form3::kFirstHostEdit, form3::kLastHostEdit}) {
    // Cleared on each pass, so that exactly one box shows that this field's Enter key started the
    // scan.
    parts.scanner_dialogs->shown.clear();
    w.findChild<QLineEdit*>(form3::kFirstHostEdit)->setText("9");
    // The refused range makes the test quick and local: the box proves that the scan handler ran
    // without any host being contacted.
    w.findChild<QLineEdit*>(form3::kLastHostEdit)
        ->setText("3");  // a range the scan refuses, with its box
    QTest::keyClick(w.findChild<QLineEdit*>(name), Qt::Key_Return);
    ASSERT_EQ(parts.scanner_dialogs->shown.size(), 1u) << name;
    EXPECT_EQ(parts.scanner_dialogs->shown[0].text, "IP range Error!!");
  }
}

TEST_F(ScannerExtrasTest, TabWalksEveryControlInReadingOrder) {
  auto app = Start();
  Form3& w = app->ScannerWindow();
  w.show();
  // QApplication::focusWidget() is null unless a window of the program is active, so the walk
  // below depends on the activation having arrived.
  QApplication::setActiveWindow(&w);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  w.ComboBox1()->setFocus();
  std::vector<std::string> order{QApplication::focusWidget()->objectName().toStdString()};
  // Seven presses visit the six other controls and come back to the combo box. This also proves
  // that Tab leaves the grid and does not move from cell to cell inside it.
  for (int i = 0; i < 7; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* f = QApplication::focusWidget();
    // The combo box's line edit stands for the combo box.
    if (f && f->parentWidget() == w.ComboBox1()) f = w.ComboBox1();
    order.push_back(f ? f->objectName().toStdString() : "");
  }
  EXPECT_EQ(order, (std::vector<std::string>{form3::kAdapterCombo, form3::kRefreshButton,
                                             form3::kFirstHostEdit, form3::kLastHostEdit,
                                             form3::kScanButton, form3::kTargetLinkButton,
                                             form3::kDeviceGrid, form3::kAdapterCombo}));
  // Space on a focused button clicks it: the scan runs from the keyboard too.
  w.findChild<QLineEdit*>(form3::kFirstHostEdit)->setText("9");
  w.findChild<QLineEdit*>(form3::kLastHostEdit)->setText("3");
  // The button has to accept keyboard focus, or the Space key would not click it.
  w.SpeedButton25()->setFocus();
  QTest::keyClick(w.SpeedButton25(), Qt::Key_Space);
  ASSERT_EQ(parts.scanner_dialogs->shown.size(), 1u);
  EXPECT_EQ(parts.scanner_dialogs->shown[0].text, "IP range Error!!");
  w.hide();
}

TEST_F(ScannerExtrasTest, EnterOnARowOpensTheSetupPageWhichEscapeDoesNotClose) {
  auto app = Start();
  TextGrid* grid = app->ScannerWindow().StringGrid1();
  grid->SetCellText(0, 1, "127.0.18.61");
  // Column 2 is the location, so Enter opens the setup page from a column other than the Setup
  // one.
  grid->setCurrentCell(1, 2);
  bool still_open_after_escape = false;
  // Queued before the Enter key because that key press returns only after the page has closed. The
  // state after Escape is stored before close() is called, or it would read false either way.
  QTimer::singleShot(0, &app->SetupWindow(), [&] {
    QTest::keyClick(&app->SetupWindow(), Qt::Key_Escape);
    still_open_after_escape = app->SetupWindow().isVisible();
    app->SetupWindow().close();
  });
  QTest::keyClick(grid, Qt::Key_Return);
  EXPECT_EQ(app->Session().SelectedDeviceIp, "127.0.18.61");
  EXPECT_TRUE(still_open_after_escape);
}

TEST_F(ScannerExtrasTest, AdapterAndRangeAreRememberedAcrossRuns) {
  const std::vector<RawAdapter> both = {Adapter("lab", "127.0.18.1", kIfTypeEthernet),
                                        Adapter("wlan", "127.0.19.1", kIfTypeWifi)};
  {
    // Each block is one run of the program: the Application is destroyed at the end of its block,
    // before the next run reads the settings.
    auto app = Start(both, true);
    Form3& w = app->ScannerWindow();
    EXPECT_EQ(w.ComboBox1()->currentIndex(), 0);  // nothing remembered yet: the first one
    EXPECT_EQ(w.findChild<QLineEdit*>(form3::kFirstHostEdit)->text(), "1");
    // The second adapter and a changed range are what the next block has to find again.
    w.ComboBox1()->setCurrentIndex(1);
    w.findChild<QLineEdit*>(form3::kFirstHostEdit)->setText("30");
    w.findChild<QLineEdit*>(form3::kLastHostEdit)->setText("200");
  }
  {
    auto app = Start(both, true);
    Form3& w = app->ScannerWindow();
    EXPECT_EQ(w.ComboBox1()->currentIndex(), 1);
    EXPECT_EQ(app->Session().LocalIp, "127.0.19.1");
    EXPECT_EQ(app->Session().SubnetPrefix, "127.0.19.");
    EXPECT_EQ(w.findChild<QLineEdit*>(form3::kFirstHostEdit)->text(), "30");
    EXPECT_EQ(w.findChild<QLineEdit*>(form3::kLastHostEdit)->text(), "200");
  }
  {
    // The remembered adapter is gone: the first usable one, as without a memory.
    auto app = Start({Adapter("lab", "127.0.18.1", kIfTypeEthernet)}, true);
    EXPECT_EQ(app->ScannerWindow().ComboBox1()->currentIndex(), 0);
    EXPECT_EQ(app->Session().LocalIp, "127.0.18.1");
    // The range is remembered apart from the adapter, so it is still restored when that adapter is
    // no longer there.
    EXPECT_EQ(app->ScannerWindow().findChild<QLineEdit*>(form3::kFirstHostEdit)->text(), "30");
  }
  {
    // A kept range that a scan would refuse ("IP range Error!!") is not taken: the layout's one.
    QSettings kept(ScannerTools::kSettingsOrganization, ScannerTools::kSettingsApplication);
    kept.setValue(ScannerTools::kFirstHostKey, "120");
    kept.setValue(ScannerTools::kLastHostKey, "16");
    // Writes the values out now, so that the settings object which the new program opens is sure
    // to read them.
    kept.sync();
    auto app = Start(both, true);
    // The first field is the one that tells here: 1 from the layout against the stored 120. The
    // last field is 16 in both ranges.
    EXPECT_EQ(app->ScannerWindow().findChild<QLineEdit*>(form3::kFirstHostEdit)->text(), "1");
    EXPECT_EQ(app->ScannerWindow().findChild<QLineEdit*>(form3::kLastHostEdit)->text(), "16");
  }
  {
    // A tool that does not remember shows the layout's range.
    auto app = Start(both, false);
    EXPECT_EQ(app->ScannerWindow().ComboBox1()->currentIndex(), 0);
    // The settings folder still holds the values stored above, so the layout's 1 shows that they
    // were not read.
    EXPECT_EQ(app->ScannerWindow().findChild<QLineEdit*>(form3::kFirstHostEdit)->text(), "1");
  }
}

TEST(DashboardUrlTest, TheFirstLocalAddressLineIsTheDashboard) {
  // Each pair is the server's output and the address taken from it. A line counts once its line
  // break has arrived, with a carriage return dropped, and the address must stand at its start,
  // use http and name a loopback host. Until such a line comes the result is empty, which lets the
  // caller try again with more output.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8420/#token=ab12\n", "http://127.0.0.1:8420/#token=ab12"},
      {"starting\r\nhttp://127.0.0.1:9/#token=x\r\n", "http://127.0.0.1:9/#token=x"},
      {"http://[::1]:8420/#token=t\n", "http://[::1]:8420/#token=t"},
      {"http://127.0.0.1:8420/#token=cut", ""},  // not a whole line yet
      {"http://evil.example/#token=x\n", ""},
      {"file:///etc/passwd\n", ""},
      {"see http://127.0.0.1:8420/\n", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DashboardUrlFromOutput(in), out) << in;
}

TEST_F(ScannerExtrasTest, DashboardStartsAsAChildOpensItsPageAndEndsWithTheProgram) {
  QTemporaryDir dir;
  const QString args_file = dir.filePath("args.txt");
  // The child inherits this variable and writes its arguments to that file, one to a line.
  qputenv("FAKE_KVRCTL_ARGS", args_file.toLocal8Bit());
  // The process id and the page path are declared outside the block because they are checked after
  // the program has been destroyed.
  qint64 pid = 0;
  std::string page;
  {
    auto app = Start();
    app->ScannerWindowExtras().dashboard_program = FAKE_KVRCTL;
    Choose(*app, 0, ScannerExtras::kOpenDashboard);
    ASSERT_TRUE(WaitUntil([&] { return !parts.url->pages.empty(); }));
    // The browser is given a launch page, never the address with its token.
    EXPECT_TRUE(parts.url->opened.empty());
    ASSERT_EQ(parts.url->pages.size(), 1u);
    page = parts.url->pages[0];
    EXPECT_EQ(page, app->ScannerWindowExtras().Dashboard().PagePath());
    EXPECT_EQ(page.find(kFakeToken), std::string::npos) << page;
    EXPECT_EQ(page.find("token"), std::string::npos) << page;
    // A private file that moves the browser on to the dashboard with its token.
    EXPECT_EQ(ReadWhole(page), LaunchPageText(kFakeDashboardUrl));
    EXPECT_EQ(PageTarget(ReadWhole(page)), kFakeDashboardUrl);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the page would fail the
    // regular-file check below.
    ASSERT_EQ(::lstat(page.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the permission bits: the owner may read and write, and nobody else has
    // access. The folder below must be closed to others in the same way, since the page holds the
    // token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string folder = page.substr(0, page.rfind('/'));
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QFile f(args_file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The server is given the adapter's name, "if-lab", and not the friendly name "lab" that the
    // combo box shows.
    EXPECT_EQ(f.readAll().toStdString(), "serve\n--interface\nif-lab\n");
    pid = app->ScannerWindowExtras().Dashboard().ProcessId();
    // This has to be fatal: the id goes to kill() further down, where 0 would address the test's
    // own process group.
    ASSERT_GT(pid, 0);

    // A second choice opens the same page again, with no second server.
    Choose(*app, 0, ScannerExtras::kOpenDashboard);
    // There is no wait this time, because the server is already running and its address is known,
    // so the page is opened before trigger() returns.
    EXPECT_EQ(parts.url->pages, (std::vector<std::string>{page, page}));
    EXPECT_TRUE(parts.url->opened.empty());
    EXPECT_EQ(app->ScannerWindowExtras().Dashboard().ProcessId(), pid);
    EXPECT_TRUE(parts.scanner_dialogs->shown.empty());
  }
  // The program ended: so did its server (reaped, so the id is free), and its page went.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(page)));
  // The folder made for the page goes along with the page.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(page.substr(0, page.rfind('/')))));
  // The environment belongs to the whole test process, so the variable is removed for the tests
  // that follow.
  qunsetenv("FAKE_KVRCTL_ARGS");
}

TEST_F(ScannerExtrasTest, DashboardThatCannotStartIsSaidSo) {
  auto app = Start();
  auto& extras = app->ScannerWindowExtras();
  // The first case is a program that does not exist, so no process can be started at all.
  extras.dashboard_program = QString(FAKE_KVRCTL) + "-missing";
  Choose(*app, 0, ScannerExtras::kOpenDashboard);
  ASSERT_TRUE(WaitUntil([&] { return !parts.scanner_dialogs->shown.empty(); }));
  EXPECT_EQ(parts.scanner_dialogs->shown[0].title, "Fleet dashboard");

  parts.scanner_dialogs->shown.clear();
  // The second case is a server that does start but ends with an error before it has printed an
  // address. The user must be told here as well, and not be left waiting.
  qputenv("FAKE_KVRCTL_MODE", "exit");
  extras.dashboard_program = FAKE_KVRCTL;
  Choose(*app, 0, ScannerExtras::kOpenDashboard);
  ASSERT_TRUE(WaitUntil([&] { return !parts.scanner_dialogs->shown.empty(); }));
  EXPECT_EQ(parts.scanner_dialogs->shown[0].title, "Fleet dashboard");
  EXPECT_TRUE(parts.url->opened.empty());
  qunsetenv("FAKE_KVRCTL_MODE");
}

// A launch page that says which address it was made for and counts the pages still alive.
class CountedPage : public LaunchPage {
 public:
  // Creation and destruction change the test's own counter through a reference, so that counter
  // has to outlive every page.
  CountedPage(std::string path, int& alive) : path_(std::move(path)), alive_(alive) { ++alive_; }
  ~CountedPage() override { --alive_; }
  const std::string& Path() const override { return path_; }

 private:
  std::string path_;
  int& alive_;
};

TEST(DashboardPageOpenerTest, OnePagePerAddressAndOnlyItsPathIsOpened) {
  gui_test::RecordingUrl browser;
  std::vector<std::string> made_for;
  int alive = 0;
  bool writable = true;
  DashboardPageOpener opener(browser, [&](std::string_view url) -> std::unique_ptr<LaunchPage> {
    // Recorded before the check for failure, so a refused attempt counts as well. That is why the
    // page made in the last step is number 4: attempt 3 was the one that failed.
    made_for.emplace_back(url);
    // Null is how the factory reports that the page could not be written.
    if (!writable) return nullptr;
    return std::make_unique<CountedPage>("/run/page" + std::to_string(made_for.size()) + ".html",
                                         alive);
  });
  // The lists are running totals since the start of the test, so each step depends on those before
  // it; adding or moving one changes the expectations of all later steps.
  struct Step {
    const char* name;
    bool writable;
    std::string url;  // empty: Close
    std::string error;
    std::vector<std::string> pages;  // every path opened so far
    std::vector<std::string> made_for;
    int alive;
  };
  const std::string a = "http://127.0.0.1:8420/#token=aaaa";
  const std::string b = "http://127.0.0.1:8421/#token=bbbb";
  const std::string no_page = kDashboardNoLaunchPage;
  const Step steps[] = {
      {"first open makes the page", true, a, "", {"/run/page1.html"}, {a}, 1},
      {"again: the same page, not made again",
       true,
       a,
       "",
       {"/run/page1.html", "/run/page1.html"},
       {a},
       1},
      {"a new address: a new page",
       true,
       b,
       "",
       {"/run/page1.html", "/run/page1.html", "/run/page2.html"},
       {a, b},
       1},
      {"closed: the page goes",
       true,
       "",
       "",
       {"/run/page1.html", "/run/page1.html", "/run/page2.html"},
       {a, b},
       0},
      {"unwritable: told, nothing opened",
       false,
       a,
       no_page,
       {"/run/page1.html", "/run/page1.html", "/run/page2.html"},
       {a, b, a},
       0},
      {"tried again on the next open",
       true,
       a,
       "",
       {"/run/page1.html", "/run/page1.html", "/run/page2.html", "/run/page4.html"},
       {a, b, a, a},
       1},
  };
  for (const Step& s : steps) {
    // Set before the call because the factory reads it by reference when the page is made.
    writable = s.writable;
    std::string error;
    if (s.url.empty()) {
      opener.Close();
    } else {
      error = opener.Open(s.url);
    }
    EXPECT_EQ(error, s.error) << s.name;
    // A failed step repeats the list of the step before it, which shows that nothing was opened.
    EXPECT_EQ(browser.pages, s.pages) << s.name;
    EXPECT_EQ(made_for, s.made_for) << s.name;
    EXPECT_TRUE(browser.opened.empty()) << s.name;
    // The count never exceeds 1: a new address must let go of the old page, and a failed attempt
    // leaves none.
    EXPECT_EQ(alive, s.alive) << s.name;
    // The path is empty whenever no page is held; otherwise it is the page opened last.
    EXPECT_EQ(opener.PagePath(), s.alive == 0 ? "" : s.pages.back()) << s.name;
  }
}

#ifdef KVRCTL_BIN
// One GET of /api/devices from 127.0.0.1:`port` with `headers` (each ending in CRLF): the status
// of the answer, 0 when there was none.
int HttpStatus(int port, const std::string& headers) {
  // SOCK_CLOEXEC keeps this socket from being inherited by a child process that is started
  // meanwhile.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  // Ten seconds without data end the read, so a server that accepts but stays silent cannot hang
  // the test.
  timeval timeout{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    // The headers passed in end in CRLF themselves, and the empty line closes the request.
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the loop below.
    const std::string request =
        "GET /api/devices HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // Reading stops when the server closes, on an error or timeout, or once 64 KiB have arrived.
    for (ssize_t got = 0;
         answer.size() < 65536 && (got = ::recv(s, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(got));
    }
    if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12) {
      // In "HTTP/1.1 401 ..." the version and the space take positions 0 to 8, so the three digits
      // of the status start at 9.
      status = std::atoi(answer.substr(9, 3).c_str());
    }
  }
  ::close(s);
  return status;
}

// The launcher with the build's own kvrctl: the browser gets a page whose path holds no token,
// and the page takes it to the dashboard with the token that opens it.
TEST_F(ScannerExtrasTest, TheBuiltKvrctlsPageCarriesTheTokenToTheDashboard) {
  std::vector<std::string> errors;
  // The browser and the error list are declared before the launcher, which refers to both, so they
  // are destroyed after it.
  gui_test::RecordingUrl browser;
  DashboardLauncher launcher(browser, [&](const std::string& e) { errors.push_back(e); });
  // Port 0 lets the system choose a free port, so the test cannot collide with another server. The
  // real port is read from the printed address below.
  launcher.Open(KVRCTL_BIN, {"serve", "--listen", "127.0.0.1:0", "--quiet"});
  // The wait also ends on an error, so a server that fails is reported at once and not after the
  // full twenty seconds.
  ASSERT_TRUE(WaitUntil([&] { return !browser.pages.empty() || !errors.empty(); }, 20000));
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(browser.opened.empty());
  ASSERT_EQ(browser.pages.size(), 1u);
  const std::string page = browser.pages[0];
  const std::string url = PageTarget(ReadWhole(page));
  // http://127.0.0.1:PORT/#token=TOKEN, as the server printed it.
  EXPECT_EQ(url, launcher.Url());
  const size_t mark = url.find("/#token=");
  ASSERT_NE(mark, std::string::npos) << url;
  // The marker "/#token=" is 8 characters long, so the token starts at mark + 8 and runs to the
  // end of the address.
  const std::string token = url.substr(mark + 8);
  ASSERT_EQ(token.size(), 64u) << url;
  EXPECT_EQ(page.find(token), std::string::npos);
  // atoi stops at the first character that is not a digit, so "8420/#token=..." gives 8420.
  const int port = std::atoi(url.substr(std::string("http://127.0.0.1:").size()).c_str());
  ASSERT_GT(port, 0) << url;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Without the token the server must answer 401; with it, the same request gets 200.
  EXPECT_EQ(HttpStatus(port, host), 401);
  EXPECT_EQ(HttpStatus(port, host + "Authorization: Bearer " + token + "\r\n"), 200);
  EXPECT_EQ(HttpStatus(port, host + "Authorization: Bearer " + std::string(64, '0') + "\r\n"), 401);

  launcher.Stop();
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(page)));
  // The same request was answered with 200 before the stop, so a status of 0 now means that nobody
  // answers on the port any more.
  EXPECT_EQ(HttpStatus(port, host + "Authorization: Bearer " + token + "\r\n"), 0)
      << "still serving";
  // Ending the server through Stop() is expected, so it must not be reported as a failure.
  EXPECT_TRUE(errors.empty());
}
#endif

}  // namespace
}  // namespace kvr
