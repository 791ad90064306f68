// Both windows as built: every control of the layouts by name, with its kind, parent, place,
// texts, hint, font and state.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QToolButton>

#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "shell/form1.h"
#include "shell/form3.h"
#include "shell/widgets.h"
#include "tests/gui/gui_support.h"

namespace kvr {
namespace {

// Builds each window in memory and compares its widgets with literal tables of expected values.
// CheckControls takes a window and a table of Control rows, looks every widget up by object name
// and compares it field by field. The tests then check what a row cannot hold, such as colours,
// panel widths, checked radios and window flags. Later tests grab widgets as images to see what is
// really painted, or trigger the action inside a key field. Every test constructs its own forms;
// what they share is the application object, which has to exist before the first widget is built.
constexpr int kAuto = -1;  // sized to its text

// One table row, filled by position. The last two fields default to true, so a row that wants
// visible false must also spell out enabled: the log rows end in "false, true, false" for not
// bold, enabled, hidden.
struct Control {
  const char* name;
  const char* kind;    // class the control must be (or derive from)
  const char* parent;  // objectName of the parent widget
  // Position is relative to the parent widget, not to the window. When w is kAuto, h is not looked
  // at either.
  int x, y, w, h;
  const char* text;  // nullptr: not checked
  // Unlike text, nullptr here is a checked value: the control must have no tooltip.
  const char* hint;
  // nullptr skips the whole font check, so pixels and bold in such a row are only placeholders.
  const char* family;
  int pixels;
  bool bold;
  bool enabled = true;
  bool visible = true;
};

// Radio buttons, check boxes and tool buttons all go through the QAbstractButton branch. A kind
// without a branch gives an empty string, so a new kind whose text matters needs its own branch
// here.
QString TextOf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  // For an editable combo box this is the content of its edit field, so "" in the scanner's table
  // means the field starts blank.
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  return {};
}

// A failed ASSERT in here returns from this function alone: the remaining rows go uncompared, but
// the calling test continues with its next statement.
void CheckControls(QWidget* window, const std::vector<Control>& controls) {
  for (const Control& c : controls) {
    // The failure messages below show values but not the control they belong to; the trace adds
    // its name for this pass of the loop.
    SCOPED_TRACE(c.name);
    // The search is recursive, so controls nested in group boxes are found from the window. Asking
    // for all matches instead of the first one is what makes a duplicate name fail.
    const auto found = window->findChildren<QWidget*>(c.name);
    ASSERT_EQ(found.size(), 1) << "exactly one control of that name";
    QWidget* w = found.front();
    // The class is given as a string and matched along the inheritance chain, so "QAbstractButton"
    // accepts a subclass and "QWidget" accepts any control.
    EXPECT_TRUE(w->inherits(c.kind)) << w->metaObject()->className();
    EXPECT_EQ(w->parentWidget()->objectName(), c.parent);
    EXPECT_EQ(w->x(), c.x);
    EXPECT_EQ(w->y(), c.y);
    // The width of a label sized to its text depends on the fonts installed, so no exact number
    // can be expected for it.
    if (c.w != kAuto) {
      EXPECT_EQ(w->width(), c.w);
      EXPECT_EQ(w->height(), c.h);
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      // Only a lower bound: the label has to be at least as wide as its text needs, so that the
      // text is not cut off. It may be wider.
      EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text()));
    }
    // nullptr skips the check, while "" demands an empty text.
    if (c.text) {
      EXPECT_EQ(TextOf(w), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(w->toolTip(), c.hint ? QString::fromUtf8(c.hint) : QString());
    if (c.family) {
      // QFont gives back the family that was asked for, not the one the system substituted, so
      // this holds on a machine without Tahoma too. pixelSize() is -1 for a font set in points, so
      // the next check also requires a size set in pixels.
      EXPECT_EQ(w->font().family(), c.family);
      EXPECT_EQ(w->font().pixelSize(), c.pixels);
      EXPECT_EQ(w->font().bold(), c.bold);
    }
    // This attribute marks a widget that was disabled itself. isEnabled() would also be false for
    // a control whose parent is disabled, and would blur which of the two was switched off.
    EXPECT_EQ(!w->testAttribute(Qt::WA_ForceDisabled), c.enabled);
    // isHidden() tells whether the control itself was hidden. isVisible() would not do, because it
    // is false for every child of a window that has not been shown.
    EXPECT_EQ(!w->isHidden(), c.visible);
    if (auto* l = qobject_cast<QLabel*>(w)) {
      // With Qt's default AutoText, a string that looks like markup would be rendered as rich
      // text. Plain text shows it character for character.
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
    }
  }
}

class WindowsTest : public ::testing::Test {
 protected:
  // Qt cannot construct a QWidget without a QApplication, so this has to come before the test body
  // builds a form.
  void SetUp() override { gui_test::EnsureApp(); }
};

TEST_F(WindowsTest, ScannerWindowHasEveryControlOfItsLayout) {
  Form3 form;
  EXPECT_EQ(form.windowTitle(), "kVR IP Sacnner V1.00(20180827)");
  EXPECT_EQ(form.size(), QSize(521, 407));
  EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "not resizable";
  EXPECT_FALSE(form.windowIcon().isNull());
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(Qt::white));

  // "Target Link" stands beside Label1, clear of the status bars and of the scan button.
  CheckControls(
      &form, {
                 {form3::kAdapterCombo, "QComboBox", form3::kWindow, 10, 15, 375, 22, "",
                  "Select Network Adapter", "Tahoma", 12, false},
                 {form3::kRefreshButton, "QToolButton", form3::kWindow, 417, 12, 91, 27, "Adapter",
                  "Network Adapter Refresh", "Tahoma", 11, false},
                 {form3::kAdapterErrorLabel, "QLabel", form3::kWindow, 214, 1, kAuto, kAuto, "",
                  nullptr, "Tahoma", 21, true},
                 {form3::kFromCaption, "QLabel", form3::kWindow, 8, 56, kAuto, kAuto,
                  "Scan IP from:", nullptr, "Tahoma", 12, true},
                 {form3::kFirstHostEdit, "QLineEdit", form3::kWindow, 97, 54, 34, 21, "1",
                  "Start IP to scan", "Tahoma", 11, false},
                 {form3::kToCaption, "QLabel", form3::kWindow, 144, 56, kAuto, kAuto, "to", nullptr,
                  "Tahoma", 12, true},
                 {form3::kLastHostEdit, "QLineEdit", form3::kWindow, 170, 54, 34, 21, "16",
                  "End IP to scan", "Tahoma", 11, false},
                 {form3::kScanButton, "QToolButton", form3::kWindow, 453, 62, 32, 32, "",
                  "Scan Device", "Tahoma", 11, false},
                 {form3::kDeviceCountLabel, "QLabel", form3::kWindow, 8, 85, kAuto, kAuto,
                  "Get Device :", nullptr, "Tahoma", 12, true},
                 {form3::kDeviceGrid, "QTableWidget", form3::kWindow, 8, 111, 507, 258, nullptr,
                  "Device List", "Cambria", 12, false},
                 {form3::kLog, "QPlainTextEdit", form3::kWindow, 0, 270, 458, 110, "", nullptr,
                  nullptr, 0, false, true, false},
                 {form3::kTargetLinkButton, "QToolButton", form3::kWindow, Form3::kTargetLinkX,
                  Form3::kTargetLinkY, 89, 19, "Target Link", nullptr, "Tahoma", 11, false},
                 {form3::kStatusBar1, "QWidget", form3::kWindow, 0, 367, 521, 20, nullptr, nullptr,
                  "Tahoma", 11, false},
                 {form3::kStatusBar2, "QWidget", form3::kWindow, 0, 387, 521, 20, nullptr, nullptr,
                  "Tahoma", 11, false},
             });

  auto* label4 = form.findChild<QLabel*>(form3::kAdapterErrorLabel);
  EXPECT_EQ(label4->palette().color(QPalette::WindowText), QColor(Qt::red));
  // CheckControls compares only the width of a label sized to its text, so the height is checked
  // here.
  EXPECT_EQ(label4->height(), label4->sizeHint().height());
  EXPECT_TRUE(form.ComboBox1()->isEditable());
  EXPECT_FALSE(form.SpeedButton5()->icon().isNull());
  EXPECT_FALSE(form.SpeedButton25()->icon().isNull());
  // Auto-raise keeps a tool button flat until the mouse is over it.
  EXPECT_TRUE(form.SpeedButton5()->autoRaise());

  // geometry() is in the parent's coordinates. The rectangles can be compared directly because the
  // table above has shown all of these controls to be children of the window itself. For example,
  // the scan button covers x 453 to 484 and y 62 to 93.
  const QRect target_link = form.SpeedButton15()->geometry();
  for (const char* other : {form3::kStatusBar1, form3::kStatusBar2, form3::kScanButton,
                            form3::kDeviceGrid, form3::kDeviceCountLabel}) {
    EXPECT_FALSE(target_link.intersects(form.findChild<QWidget*>(other)->geometry())) << other;
  }

  for (const char* bar : {form3::kStatusBar1, form3::kStatusBar2}) {
    // The table asks for no more than a QWidget here; this cast is what establishes the class, and
    // the ASSERT keeps a null result from being used.
    auto* b = dynamic_cast<StatusBar*>(form.findChild<QWidget*>(bar));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->PanelCount(), 2);
    EXPECT_EQ(b->PanelWidth(0), 250);
    EXPECT_EQ(b->PanelWidth(1), 50);
  }
}

TEST_F(WindowsTest, ScannerGridHasItsColumnsRowsAndHeaderRow) {
  Form3 form;
  TextGrid* grid = form.StringGrid1();
  EXPECT_EQ(grid->columnCount(), 4);
  // One header row plus 32 device rows. At 18 pixels each they need 594 pixels, more than the
  // grid's height of 258, so the list scrolls.
  EXPECT_EQ(grid->rowCount(), 33);
  // The columns add up to 481 of the grid's 507 pixels. Changing one width shifts the room left
  // beside the last column.
  const int widths[] = {100, 167, 163, 51};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(grid->columnWidth(c), widths[c]) << c;
  for (int r = 0; r < 33; ++r) EXPECT_EQ(grid->rowHeight(r), 18) << r;
  EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_TRUE(grid->showGrid());
  // Both of Qt's own headers are hidden because the column captions live in row 0, an ordinary
  // table row that FixedRows() counts as the header.
  EXPECT_TRUE(grid->horizontalHeader()->isHidden());
  EXPECT_TRUE(grid->verticalHeader()->isHidden());
  EXPECT_EQ(grid->FixedRows(), 1);
  EXPECT_EQ(grid->currentRow(), 1) << "the header row cannot be current";
  EXPECT_EQ(grid->currentColumn(), 0);

  // The list can outgrow its 32 device rows.
  grid->setRowCount(40);
  // SetCellText and CellText take the column first, while QTableWidget's item() takes the row
  // first, so (0, 39) here and item(39, 0) below are the same cell. With 40 rows, 39 is the last
  // index.
  grid->SetCellText(0, 39, "192.168.1.99");
  EXPECT_EQ(grid->CellText(0, 39), "192.168.1.99");
  // The cell's item came into being after the form was built, so it shows that items made later
  // are read-only as well.
  EXPECT_FALSE(grid->item(39, 0)->flags() & Qt::ItemIsEditable);
  // A height given only to the first 33 rows would fail here; rows added later must get it too.
  EXPECT_EQ(grid->rowHeight(39), 18);
}

TEST_F(WindowsTest, SetupPageHasEveryControlOfItsLayout) {
  Form1 form;
  EXPECT_EQ(form.windowTitle(), "Setup page");
  EXPECT_EQ(form.size(), QSize(694, 461));
  EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "not resizable";
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  // Customised: the platform adds no title-bar button of its own (no maximise).
  EXPECT_TRUE(form.windowFlags() & Qt::CustomizeWindowHint);
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(Qt::white));

  // Short names for the containers. Each one serves twice in the table, as the name in its own row
  // and as the parent in the rows of its children.
  const char* g3 = form1::kStatusGroup;
  const char* g1 = form1::kApGroup;
  const char* g2 = form1::kStationGroup;
  const char* p1 = form1::kStaticIpPanel;
  const char* g5 = form1::kWifiModeGroup;
  const char* g4 = form1::kWebGroup;
  const char* g7 = form1::kModbusGroup;
  const char* g6 = form1::kLocationGroup;
  // Nested positions add up: the static IP field is at 90, 12 in p1, which is at 2, 139 in g2,
  // which is at 346, 65, so it lies at 438, 216 in the window. Neighbouring boxes overlap (Status
  // covers y 0 to 73, AP starts at 65), so a check for disjoint rectangles like the scanner's
  // would not hold here. The mask and gateway fields expect enabled false, while the address field
  // above them expects true.
  CheckControls(
      &form,
      {
          {g3, "QGroupBox", form1::kWindow, 0, 0, 693, 74, "Status", nullptr, "Tahoma", 13, true},
          {form1::kDeviceLabel, "QLabel", g3, 9, 18, 264, 24, "xxxx", nullptr, "Calibri", 19, true},
          {form1::kLocationLabel, "QLabel", g3, 9, 40, 263, 21, "xxxx", nullptr, "Calibri", 16,
           true},
          {form1::kRssiLabel, "QLabel", g3, 610, 50, kAuto, kAuto, "RSSI:", nullptr, "Tahoma", 11,
           false},
          {form1::kLocateImage, "QAbstractButton", g3, 651, 18, 24, 24, nullptr, "Find me", nullptr,
           0, false},
          {g1, "QGroupBox", form1::kWindow, 0, 65, 348, 125, "AP ", nullptr, "Tahoma", 13, true},
          {form1::kApSsidCaption, "QLabel", g1, 16, 24, kAuto, kAuto, "SSID Name:", nullptr,
           "Tahoma", 13, false},
          {form1::kApKeyTypeCaption, "QLabel", g1, 16, 55, kAuto, kAuto, "Key Type:", nullptr,
           "Tahoma", 13, false},
          {form1::kApKeyCaption, "QLabel", g1, 16, 84, kAuto, kAuto, "SSID Key:", nullptr, "Tahoma",
           13, false},
          {form1::kApSsidEdit, "QLineEdit", g1, 95, 22, 242, 22, "", nullptr, "Tahoma", 12, true},
          {form1::kApOpenRadio, "QRadioButton", g1, 95, 54, 65, 17, "Open", nullptr, "Tahoma", 11,
           false},
          {form1::kApWpaRadio, "QRadioButton", g1, 178, 54, 97, 17, "WPA/WPA2", nullptr, "Tahoma",
           11, false},
          {form1::kApKeyEdit, "QLineEdit", g1, 95, 81, 175, 22, "", nullptr, "Tahoma", 12, true},
          {form1::kApApplyImage, "QAbstractButton", g1, 313, 79, 24, 24, nullptr, nullptr, nullptr,
           0, false},
          {g2, "QGroupBox", form1::kWindow, 346, 65, 347, 248, "Station", nullptr, "Tahoma", 13,
           true},
          {form1::kStationSsidCaption, "QLabel", g2, 16, 24, kAuto, kAuto, "SSID Name:", nullptr,
           "Tahoma", 11, false},
          {form1::kStationKeyTypeCaption, "QLabel", g2, 16, 53, kAuto, kAuto, "Key Type:", nullptr,
           "Tahoma", 11, false},
          {form1::kStationKeyCaption, "QLabel", g2, 16, 84, kAuto, kAuto, "SSID Key:", nullptr,
           "Tahoma", 11, false},
          {form1::kStationSsidEdit, "QLineEdit", g2, 95, 21, 242, 22, "VexaHUB", nullptr, "Tahoma",
           12, true},
          {form1::kStationOpenRadio, "QRadioButton", g2, 95, 54, 65, 17, "Open", nullptr, "Tahoma",
           11, false},
          {form1::kStationWepRadio, "QRadioButton", g2, 178, 54, 65, 17, "WEP", nullptr, "Tahoma",
           11, false},
          {form1::kStationWpaRadio, "QRadioButton", g2, 257, 54, 85, 17, "WPA/WPA2", nullptr,
           "Tahoma", 11, false},
          {form1::kStationKeyEdit, "QLineEdit", g2, 95, 81, 175, 22, "", nullptr, "Tahoma", 12,
           true},
          {form1::kStationApplyImage, "QAbstractButton", g2, 313, 77, 24, 24, nullptr, nullptr,
           nullptr, 0, false},
          {form1::kStaticIpCheck, "QCheckBox", g2, 16, 119, 81, 17, "Static IP",
           "Static IP, only Station mode", "Tahoma", 11, false},
          {p1, "QFrame", g2, 2, 139, 340, 104, nullptr, nullptr, "Tahoma", 11, false},
          {form1::kStaticIpCaption, "QLabel", p1, 23, 15, kAuto, kAuto, "IP:", nullptr, "Tahoma",
           11, false},
          {form1::kStaticMaskCaption, "QLabel", p1, 23, 45, kAuto, kAuto, "Net mask:", nullptr,
           "Tahoma", 11, false},
          {form1::kStaticGatewayCaption, "QLabel", p1, 23, 74, kAuto, kAuto, "Gate way:", nullptr,
           "Tahoma", 11, false},
          {form1::kStaticIpEdit, "QLineEdit", p1, 90, 12, 175, 24, "", "Station mode Static IP",
           "Tahoma", 13, true},
          {form1::kStaticMaskEdit, "QLineEdit", p1, 90, 43, 175, 22, "255.255.255.0",
           "Station mode Subnet mask", "Tahoma", 11, false, false},
          {form1::kStaticGatewayEdit, "QLineEdit", p1, 90, 72, 175, 22, "", "Station mode Gateway",
           "Tahoma", 11, false, false},
          {form1::kStaticApplyImage, "QAbstractButton", p1, 303, 41, 24, 24, nullptr, nullptr,
           nullptr, 0, false},
          {g5, "QGroupBox", form1::kWindow, 345, 309, 348, 49, "WiFi Mode ", nullptr, "Tahoma", 12,
           true},
          {form1::kApModeRadio, "QRadioButton", g5, 95, 20, 50, 17, "AP ", nullptr, "Tahoma", 11,
           false},
          {form1::kStationModeRadio, "QRadioButton", g5, 178, 20, 68, 17, "Station", nullptr,
           "Tahoma", 11, false},
          {form1::kWifiModeApplyImage, "QAbstractButton", g5, 313, 15, 24, 24, nullptr, nullptr,
           nullptr, 0, false},
          {g4, "QGroupBox", form1::kWindow, 0, 187, 348, 60, "WEB", nullptr, "Tahoma", 13, true},
          {form1::kWebKeyCaption, "QLabel", g4, 14, 25, kAuto, kAuto, "Login Key:", nullptr,
           "Tahoma", 11, false},
          {form1::kWebKeyEdit, "QLineEdit", g4, 95, 24, 175, 22, "", nullptr, "Tahoma", 11, false},
          {form1::kWebKeyApplyImage, "QAbstractButton", g4, 313, 22, 24, 24, nullptr, nullptr,
           nullptr, 0, false},
          {g7, "QGroupBox", form1::kWindow, 0, 234, 347, 59, "Modbus", nullptr, "Tahoma", 13, true},
          {form1::kModbusPortCaption, "QLabel", g7, 16, 26, kAuto, kAuto, "Port:", nullptr,
           "Tahoma", 11, false},
          {form1::kModbusPortEdit, "QLineEdit", g7, 95, 24, 98, 22, "", nullptr, "Tahoma", 11,
           false},
          {form1::kModbusApplyImage, "QAbstractButton", g7, 313, 21, 24, 24, nullptr, nullptr,
           nullptr, 0, false},
          {g6, "QGroupBox", form1::kWindow, 0, 290, 347, 68, "Location", nullptr, "Tahoma", 13,
           true},
          {form1::kLocationCaption, "QLabel", g6, 16, 26, kAuto, kAuto, "String:", nullptr,
           "Tahoma", 11, false},
          {form1::kLocationEdit, "QLineEdit", g6, 95, 24, 202, 22, "", nullptr, "Tahoma", 11,
           false},
          {form1::kLocationApplyImage, "QAbstractButton", g6, 313, 21, 24, 24, nullptr, nullptr,
           nullptr, 0, false},
          {form1::kLog, "QPlainTextEdit", form1::kWindow, 0, 299, 694, 70, "", nullptr, nullptr, 0,
           false, true, false},
          {form1::kResetDefaultImage, "QAbstractButton", form1::kWindow, 32, 380, 178, 29, nullptr,
           nullptr, nullptr, 0, false},
          {form1::kUpdateFirmwareImage, "QAbstractButton", form1::kWindow, 258, 380, 178, 29,
           nullptr, nullptr, nullptr, 0, false},
          {form1::kRebootImage, "QAbstractButton", form1::kWindow, 483, 380, 178, 29, nullptr,
           "Reboot", nullptr, 0, false},
          {form1::kGauge, "QWidget", form1::kWindow, 0, 414, 694, 9, nullptr, nullptr, "Tahoma", 8,
           false},
          {form1::kStatusBar1, "QWidget", form1::kWindow, 0, 423, 694, 19, nullptr, nullptr,
           "Tahoma", 11, false},
          {form1::kStatusBar2, "QWidget", form1::kWindow, 0, 442, 694, 19, nullptr, nullptr,
           "Tahoma", 11, false},
      });

  // Looks the control up as a QAbstractButton so that one helper serves the radio buttons and the
  // check box alike.
  auto checked = [&](const char* name) {
    return form.findChild<QAbstractButton*>(name)->isChecked();
  };
  // Radio buttons exclude one another among siblings of the same parent by default. The three sets
  // sit in separate group boxes, so each keeps its own choice: Open, WPA/WPA2 and Station are
  // checked at the same time.
  EXPECT_TRUE(checked(form1::kApOpenRadio));
  EXPECT_FALSE(checked(form1::kApWpaRadio));
  EXPECT_FALSE(checked(form1::kStationOpenRadio));
  EXPECT_FALSE(checked(form1::kStationWepRadio));
  EXPECT_TRUE(checked(form1::kStationWpaRadio));
  EXPECT_FALSE(checked(form1::kApModeRadio));
  EXPECT_TRUE(checked(form1::kStationModeRadio));
  EXPECT_FALSE(checked(form1::kStaticIpCheck));

  EXPECT_EQ(form.findChild<QLabel*>(form1::kDeviceLabel)->palette().color(QPalette::WindowText),
            QColor(Qt::red));
  EXPECT_EQ(form.findChild<QLabel*>(form1::kLocationLabel)->palette().color(QPalette::WindowText),
            QColor(0, 0, 128));
  EXPECT_EQ(form.findChild<QFrame*>(form1::kStaticIpPanel)->palette().color(QPalette::Window),
            QColor(227, 227, 227));

  // The gauge sits on the status bars' top edge, across the whole page.
  EXPECT_EQ(form.findChild<QWidget*>(form1::kGauge)->geometry().bottom() + 1,
            form.findChild<QWidget*>(form1::kStatusBar1)->y());
  // Image() counts from 1, and its eleven pictures match the number of QAbstractButton rows in the
  // table above.
  for (int n = 1; n <= 11; ++n) {
    ASSERT_NE(form.Image(n), nullptr) << n;
    // Ties the index to the object name: Image(3) must be the widget called "Image3".
    EXPECT_EQ(form.Image(n)->objectName(), QString("Image%1").arg(n));
    EXPECT_FALSE(form.Image(n)->Picture().isEmpty());
  }
  for (const char* bar : {form1::kStatusBar1, form1::kStatusBar2}) {
    auto* b = dynamic_cast<StatusBar*>(form.findChild<QWidget*>(bar));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->PanelWidth(0), 220);
    EXPECT_EQ(b->PanelWidth(1), 200);
    EXPECT_EQ(b->palette().color(QPalette::Window), QColor(Qt::white));
  }
}

// Goes further than the check for a non-empty Picture(): the widget has to paint something when it
// is rendered.
TEST_F(WindowsTest, PicturesRenderFromTheCompiledInResources) {
  Form1 form;
  for (int n = 1; n <= 11; ++n) {
    // grab() renders the widget into a pixmap without the window having to be on screen.
    const QImage image = form.Image(n)->grab().toImage();
    ASSERT_FALSE(image.isNull()) << n;
    // Something other than the white page was drawn.
    bool drawn = false;
    // Both loops carry the drawn flag in their condition, so the search ends at the first pixel
    // that is not pure white.
    for (int y = 0; y < image.height() && !drawn; ++y) {
      for (int x = 0; x < image.width() && !drawn; ++x) {
        drawn = image.pixelColor(x, y) != QColor(Qt::white);
      }
    }
    EXPECT_TRUE(drawn) << "Image" << n;
  }
}

}  // namespace
// The darkness of a label's rendering: the sum of how far each pixel is below white.
int64_t Ink(QLabel* label) {
  const QImage image = label->grab().toImage();
  int64_t ink = 0;
  for (int y = 0; y < image.height(); ++y) {
    // A white pixel adds 0, a black one 255, and a grey of 100 adds 155. White background adds
    // nothing, so a change in the label's size alone does not alter the sum.
    for (int x = 0; x < image.width(); ++x) ink += 255 - qGray(image.pixel(x, y));
  }
  return ink;
}

TEST_F(WindowsTest, BoldTahomaLabelsRenderBold) {
  Form3 form;
  auto* label = form.findChild<QLabel*>(form3::kFromCaption);  // "Scan IP from:", Tahoma 12 px bold
  ASSERT_NE(label, nullptr);
  // The measurement needs a bold start; otherwise both renderings would be the same and the
  // comparison would say nothing about weight.
  ASSERT_TRUE(label->font().bold());
  const int64_t bold = Ink(label);
  // Works on a copy of the label's own font, so family and pixel size stay as they are and weight
  // is the only difference between the two renderings.
  QFont regular = label->font();
  regular.setBold(false);
  label->setFont(regular);
  // The comparison stays in integers: if the regular text measures 1000, the bold one must measure
  // more than 1100.
  const int64_t thin = Ink(label);
  // A bold face draws visibly more than the regular one (well over a tenth more ink).
  EXPECT_GT(bold * 10, thin * 11) << "bold " << bold << ", regular " << thin;
}

TEST_F(WindowsTest, WindowTitlesAreExactlyTheCaptions) {
  Form3 scanner;
  Form1 setup;
  EXPECT_EQ(scanner.windowTitle(), "kVR IP Sacnner V1.00(20180827)");
  EXPECT_EQ(setup.windowTitle(), "Setup page");
  // The platform appends an application display name to every window title once one is set; an
  // unset one follows the application name.
  const QString name = QCoreApplication::applicationName();
  // A display name set explicitly would stay unchanged here. If it follows to "probe", none was
  // set, and nothing is appended to the titles.
  QCoreApplication::setApplicationName("probe");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "probe") << "a display name is set";
  // The application object outlives this test, so its name is put back. The check before it is an
  // EXPECT, which lets this line run even when that check fails.
  QCoreApplication::setApplicationName(name);
  EXPECT_EQ(name, "kvr-ip-scanner");
  EXPECT_EQ(QGuiApplication::desktopFileName(), "kvr-ip-scanner");
}

TEST_F(WindowsTest, KeyEditsAreMaskedWithAShowHideControlInside) {
  Form1 form;
  for (const char* name : {form1::kApKeyEdit, form1::kStationKeyEdit, form1::kWebKeyEdit}) {
    SCOPED_TRACE(name);
    auto* edit = form.findChild<QLineEdit*>(name);
    ASSERT_NE(edit, nullptr);
    // Taken before the first toggle and compared after the second, so a field that moves or
    // changes size through toggling fails.
    const QRect place = edit->geometry();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    QAction* toggle = nullptr;
    // The toggle is an action attached to the line edit, not a child widget from the layout table,
    // so it is found by object name among the edit's actions.
    for (QAction* a : edit->actions()) {
      if (a->objectName() == "ShowKey") toggle = a;
    }
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->icon().isNull());
    // Set while the field is masked: text() returns the real content in either echo mode, and
    // toggling must leave it unchanged.
    edit->setText("secret12");
    toggle->trigger();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(edit->text(), "secret12");
    // The tooltip names what the next click will do, not the present state: it reads "Hide key"
    // while the key is showing.
    EXPECT_EQ(toggle->toolTip(), "Hide key");
    toggle->trigger();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(toggle->toolTip(), "Show key");
    EXPECT_EQ(edit->geometry(), place) << "the layout keeps its place";
  }
  // The opposite case: fields that hold no key stay readable, so masking every line edit on the
  // page would fail here.
  for (const char* name : {form1::kApSsidEdit, form1::kStationSsidEdit, form1::kLocationEdit,
                           form1::kModbusPortEdit, form1::kStaticIpEdit}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(form.findChild<QLineEdit*>(name)->echoMode(), QLineEdit::Normal);
  }
}

}  // namespace kvr
