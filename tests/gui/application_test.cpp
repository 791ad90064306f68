// The program put together with stand-ins for the outside world: start-up order, the debug logs,
// and every widget event reaching its handler.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <sstream>

#include "host/network_adapters.h"
#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "setup_page/setup_page.h"
#include "shell/form1.h"
#include "shell/form3.h"
#include "shell/widgets.h"
#include "shell/window_log.h"
#include "tests/gui/gui_support.h"

namespace kvr {
namespace {

using gui_test::Adapter;
using Lines = QStringList;

// The text is UTF-8 spelled as byte escapes. The window test compares it after QString::fromUtf8,
// while the mirror test compares the raw bytes, so it has to stay a narrow string.
const char* const kUnknownOs = "(\xE6\x9C\xAA\xE7\x9F\xA5) -- Ver:0.0  (0)";

// Blank lines are dropped, so an index into the result counts only lines with text, and an empty
// memo gives an empty list. Tests therefore assert the size before they index.
QStringList LogLines(QPlainTextEdit* memo) {
  return memo->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// Handles events until `done` holds or `ms` have passed; answers whether it holds.
bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  // The condition is tested before the clock, so one that already holds returns true without any
  // event being handled.
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    // This form of processEvents handles what is pending, for at most about 10 ms, and does not
    // wait for new events. The short sleep below keeps the loop from spinning while nothing is
    // due.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Runs `during` once the setup page is up, then closes the page; returns when it has closed.
void WithSetupPageOpen(Application& app, const std::string& address,
                       const std::function<void()>& during) {
  // The callback is queued before OpenSetupPage because that call does not return until the page
  // has closed; the page's own event loop runs it. An ASSERT that fails inside `during` leaves
  // only that lambda, so close() is still reached and the test cannot hang here.
  QTimer::singleShot(0, &app.SetupWindow(), [&] {
    during();
    app.SetupWindow().close();
  });
  app.OpenSetupPage(address);
}

class ApplicationTest : public ::testing::Test {
 protected:
  // The default facts lead to the "Run in 64bit mode" line; a test that passes {0, 0, 0} gets the
  // 32bit line instead. A null mirror means the logs stay in the windows.
  std::unique_ptr<Application> Start(std::vector<RawAdapter> adapters, OsFacts os = {0, 0, 9},
                                     LogMirror* mirror = nullptr) {
    return std::make_unique<Application>(gui_test::MakePlatform(std::move(adapters), os, &parts),
                                         mirror);
  }
  gui_test::TestParts parts;
};

TEST_F(ApplicationTest, StartUpLogsHostSystemThenBitnessThenAdapters) {
  // Two adapters are enumerated but one is loopback: the log counts both ("Number of Index: 2"),
  // while the combo box below offers just the Wi-Fi one.
  auto app = Start(
      {Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi), Adapter("lo", "127.0.0.1", kIfTypeLoopback)});
  const QStringList log = LogLines(app->ScannerWindow().Memo1());
  ASSERT_GE(log.size(), 4);
  EXPECT_EQ(log[0], QString::fromUtf8(kUnknownOs));
  EXPECT_EQ(log[1], "Run in 64bit mode");
  EXPECT_EQ(log[2], "0");
  EXPECT_EQ(log[3], "Number of Index: 2");
  EXPECT_EQ(log.back(), "Broadcasting IP : 192.168.1.255");

  EXPECT_EQ(app->Session().LocalIp, "192.168.1.20");
  EXPECT_TRUE(app->Session().LocalIpValid);
  EXPECT_EQ(app->Session().OsVersionCode, 0);
  QComboBox* combo = app->ScannerWindow().ComboBox1();
  EXPECT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->currentText(), "[Wi-Fi] 192.168.1.20");
  // The device list was emptied and given its headers; the setup page logs nothing yet.
  TextGrid* grid = app->ScannerWindow().StringGrid1();
  // CellText takes the column first and then the row, the reverse of Qt's own item(row, column).
  // Row 0 holds the headers, so devices start at row 1.
  EXPECT_EQ(grid->CellText(0, 0), "IP Address");
  EXPECT_EQ(grid->CellText(1, 0), "Device Type");
  EXPECT_EQ(grid->CellText(2, 0), "Location/Locator");
  EXPECT_EQ(grid->CellText(3, 0), "Setup");
  EXPECT_TRUE(app->SetupWindow().Memo1()->toPlainText().isEmpty());
  EXPECT_FALSE(app->SetupWindow().isVisible());
  // The setup page's creation coloured the signal label.
  EXPECT_EQ(app->SetupWindow()
                .findChild<QLabel*>(form1::kRssiLabel)
                ->palette()
                .color(QPalette::WindowText),
            QColor(255, 64, 129));
}

TEST_F(ApplicationTest, WithoutAdaptersTheWindowStillOpensAndSaysSo) {
  auto app = Start({}, {0, 0, 0});
  const QStringList log = LogLines(app->ScannerWindow().Memo1());
  ASSERT_GE(log.size(), 2);
  EXPECT_EQ(log[1], "Run in 32bit mode");
  EXPECT_EQ(log.back(), "Local Host IP Not Found!!");
  auto* label4 = app->ScannerWindow().findChild<QLabel*>(form3::kAdapterErrorLabel);
  EXPECT_EQ(label4->text(), "Local Host IP Not Found!!");
  EXPECT_EQ(label4->palette().color(QPalette::WindowText), QColor(Qt::red));
  // The label must have grown to at least the width of its message in its own font, or the end of
  // the text would be cut off.
  EXPECT_GE(label4->width(), label4->fontMetrics().horizontalAdvance(label4->text()));
  EXPECT_FALSE(app->Session().LocalIpValid);
  EXPECT_EQ(app->Session().LocalIp, "0.0.0.0");

  // "Target Link" refuses without a local address.
  QTest::mouseClick(app->ScannerWindow().SpeedButton15(), Qt::LeftButton);
  ASSERT_EQ(parts.scanner_dialogs->shown.size(), 1u);
  EXPECT_EQ(parts.scanner_dialogs->shown[0].text, "IP Setting Error!!");
  EXPECT_EQ(parts.scanner_dialogs->shown[0].title, "Device Link");
}

TEST_F(ApplicationTest, TypingTheNullAddressIntoTheComboShowsTheSelectIpBox) {
  auto app = Start({Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi)});
  // lineEdit() is null for a combo box that cannot be edited, so this test also depends on the
  // adapter box accepting typed text.
  QLineEdit* edit = app->ScannerWindow().ComboBox1()->lineEdit();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  // keyClicks sends one key at a time, so the handler sees "0", "0.", "0.0" and so on; the full
  // address is there only after the seventh key.
  QTest::keyClicks(edit, "0.0.0.0");

  // One box, at the last keystroke; the partial texts before only made the address invalid.
  ASSERT_EQ(parts.scanner_dialogs->shown.size(), 1u);
  EXPECT_EQ(parts.scanner_dialogs->shown[0].text, "Selected InValid IP!! \"0.0.0.0\" ");
  EXPECT_EQ(parts.scanner_dialogs->shown[0].title, "Select IP");
  EXPECT_EQ(parts.scanner_dialogs->shown[0].icon, Icon::kError);
  EXPECT_EQ(app->ScannerWindow().findChild<QLabel*>(form3::kAdapterErrorLabel)->text(),
            "Selected InValid IP!! \"0.0.0.0\" ");
  EXPECT_FALSE(app->Session().LocalIpValid);
  EXPECT_EQ(app->ScannerWindow().ComboBox1()->count(), 1) << "typed text never becomes an item";
}

TEST_F(ApplicationTest, ChoosingAnAdapterAndRefreshingReachTheHostLogic) {
  auto app = Start({Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi),
                    Adapter("Ethernet", "10.20.30.40", kIfTypeEthernet)});
  QComboBox* combo = app->ScannerWindow().ComboBox1();
  combo->setFocus();
  // The Down key moves from item 0 to item 1 and sends the signals of a user's choice, including
  // activated, which a call to setCurrentIndex would not send.
  QTest::keyClick(combo, Qt::Key_Down);  // a choice from the list
  EXPECT_EQ(combo->currentText(), "[Ethernet] 10.20.30.40");
  EXPECT_EQ(app->Session().LocalIp, "10.20.30.40");
  EXPECT_EQ(app->Session().SubnetPrefix, "10.20.30.");

  parts.adapters->list.erase(parts.adapters->list.begin());
  QTest::mouseClick(app->ScannerWindow().SpeedButton5(), Qt::LeftButton);
  EXPECT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->currentText(), "[Ethernet] 10.20.30.40");
  EXPECT_EQ(app->Session().LocalIp, "10.20.30.40");
  EXPECT_TRUE(app->Session().LocalIpValid);
}

TEST_F(ApplicationTest, ActivationOfTheScannerWindowLogsUdpEnableAfterASecond) {
  auto app = Start({Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi)});
  app->Show();
  // The line comes about a second after activation, so the default limit of five seconds leaves
  // room for a slow machine.
  EXPECT_TRUE(
      WaitUntil([&] { return LogLines(app->ScannerWindow().Memo1()).contains("UDP Enable"); }));
  app->ScannerWindow().close();
}

TEST_F(ApplicationTest, SetupPageOpensModallyForTheDeviceAndEachShowingIsFresh) {
  auto app = Start({Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi)});
  app->Show();
  // Visibility and modality have to be read inside the callback, since the page is closed again by
  // the time WithSetupPageOpen returns.
  bool was_modal = false;
  WithSetupPageOpen(*app, "192.168.1.31", [&] {
    was_modal = app->SetupWindow().isVisible() && app->SetupWindow().isModal();
    ASSERT_TRUE(WaitUntil([&] { return app->SetupLogic().state().PageActivated; }));
    // The link goes out 100 ms after activation, to the chosen device.
    EXPECT_TRUE(WaitUntil([&] { return !parts.setup_tcp->hosts.empty(); }));
  });
  EXPECT_TRUE(was_modal);
  EXPECT_EQ(app->Session().SelectedDeviceIp, "192.168.1.31");
  EXPECT_EQ(app->Session().TargetIp, "192.168.1.31");
  EXPECT_EQ(parts.setup_tcp->hosts.front(), "192.168.1.31");
  EXPECT_FALSE(app->SetupLogic().state().PageActivated) << "closing ended the session";
  const QStringList log = LogLines(app->SetupWindow().Memo1());
  EXPECT_TRUE(log.contains("Form1 Start"));
  EXPECT_TRUE(log.contains("Local IP:192.168.1.20"));
  // The scanner window is active again, so its activation handler runs again.
  EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &app->ScannerWindow(); }));

  parts.setup_tcp->hosts.clear();
  WithSetupPageOpen(*app, "192.168.1.42", [&] {
    EXPECT_TRUE(WaitUntil([&] { return !parts.setup_tcp->hosts.empty(); }));
  });
  EXPECT_EQ(app->Session().TargetIp, "192.168.1.42");
  EXPECT_EQ(parts.setup_tcp->hosts.front(), "192.168.1.42");
  app->ScannerWindow().close();
}

TEST_F(ApplicationTest, DoubleClickOnASetupCellOpensThatDevicesPage) {
  auto app = Start({Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi)});
  app->Show();
  TextGrid* grid = app->ScannerWindow().StringGrid1();
  // Column 0 supplies the address that the double-click opens, so the row needs it as well as the
  // "Setup" text in column 3.
  grid->SetCellText(0, 2, "192.168.1.34");
  grid->SetCellText(3, 2, "Setup");
  // SetCellText(3, 2) and item(2, 3) mean the same cell: the grid's own methods take column then
  // row, Qt's take row then column.
  const QRect cell = grid->visualItemRect(grid->item(2, 3));

  bool opened = false;
  // The double-click opens the page and does not return until it closes, so the check and the
  // close are queued beforehand.
  QTimer::singleShot(0, &app->SetupWindow(), [&] {
    opened = app->SetupWindow().isVisible();
    app->SetupWindow().close();
  });
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_TRUE(opened);
  EXPECT_EQ(grid->currentRow(), 2);
  EXPECT_EQ(grid->currentColumn(), 3);
  EXPECT_EQ(app->Session().SelectedDeviceIp, "192.168.1.34");

  // On the header row the current cell stays where it was: column 0 of the same device opens
  // its web page.
  grid->setCurrentCell(2, 0);
  // The header is row 0 of the same model, so its cell rectangle comes from the model index. The
  // click lands in column 3 while the current cell stays at column 0, and it is the current cell
  // that decides what opens.
  const QRect header = grid->visualRect(grid->model()->index(0, 3));
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, header.center());
  EXPECT_EQ(grid->currentRow(), 2);
  EXPECT_EQ(grid->currentColumn(), 0);
  ASSERT_EQ(parts.url->opened.size(), 1u);
  EXPECT_EQ(parts.url->opened[0], "http://192.168.1.34");
  app->ScannerWindow().close();
}

TEST_F(ApplicationTest, SetupPagePicturesAndCheckBoxReachTheirHandlers) {
  auto app = Start({Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi)});
  app->Show();
  Form1& page = app->SetupWindow();
  WithSetupPageOpen(*app, "192.168.1.31", [&] {
    ASSERT_TRUE(WaitUntil([&] { return app->SetupLogic().state().PageActivated; }));
    // Each editor and action asks the user something first (and is answered No) or, for the
    // firmware, opens the file dialog (and is cancelled).
    for (int n : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11}) {
      // Both counts are taken before the click, so one box or one file dialog more proves that
      // this picture reached its handler. Image 3 is not in the list because it connects without
      // asking.
      const size_t boxes = parts.setup_dialogs->shown.size();
      const int files = parts.setup_dialogs->file_dialogs;
      QTest::mouseClick(page.Image(n), Qt::LeftButton);
      EXPECT_TRUE(parts.setup_dialogs->shown.size() > boxes ||
                  parts.setup_dialogs->file_dialogs > files)
          << "Image" << n;
    }
    // "Find me" asks the device to show its locator.
    parts.setup_tcp->hosts.clear();
    QTest::mouseClick(page.Image(3), Qt::LeftButton);
    // Comparing the whole vector checks that there was exactly one connection attempt, and that it
    // went to this device.
    EXPECT_EQ(parts.setup_tcp->hosts, std::vector<std::string>{"192.168.1.31"});

    auto* edit9 = page.findChild<QLineEdit*>(form1::kStaticMaskEdit);
    // The field starts disabled; the two clicks on the check box cover switching it on and off
    // again.
    EXPECT_FALSE(edit9->isEnabled());
    QTest::mouseClick(page.CheckBox1(), Qt::LeftButton);
    EXPECT_TRUE(edit9->isEnabled());
    QTest::mouseClick(page.CheckBox1(), Qt::LeftButton);
    EXPECT_FALSE(edit9->isEnabled());
  });
  app->ScannerWindow().close();
}

TEST_F(ApplicationTest, LogMirrorCopiesBothWindowsTagged) {
  // The stream and the mirror are declared before the program, so they are destroyed after it and
  // can still take lines while its windows go away.
  std::ostringstream out;
  LogMirror mirror(out);
  auto app = Start({Adapter("Wi-Fi", "192.168.1.20", kIfTypeWifi)}, {0, 0, 9}, &mirror);
  WithSetupPageOpen(*app, "192.168.1.31", [&] {
    ASSERT_TRUE(WaitUntil([&] { return app->SetupLogic().state().PageActivated; }));
  });
  const std::string text = out.str();
  // rfind with position 0 can match only at the very start, so this also proves that nothing was
  // mirrored ahead of these two lines.
  EXPECT_EQ(text.rfind(std::string("[Form3] ") + kUnknownOs + "\n[Form3] Run in 64bit mode\n", 0),
            0u);
  EXPECT_NE(text.find("[Form1] Form1 Start\n"), std::string::npos);
  EXPECT_NE(text.find("[Form3] Broadcasting IP : 192.168.1.255\n"), std::string::npos);
}

}  // namespace
}  // namespace kvr
