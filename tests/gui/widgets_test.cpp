// The shell's own controls and adapters, one behaviour at a time.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <sstream>

#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "shell/dialogs_qt.h"
#include "shell/form_view_qt.h"
#include "shell/url_opener_qt.h"
#include "shell/widgets.h"
#include "shell/window_log.h"
#include "tests/gui/gui_support.h"

namespace kvr {
namespace {

// Drives the Qt controls and helper functions directly and compares what they report or paint with
// fixed expectations. The fixture tests build a bare window on the stack, give its child controls
// the object names the form headers define, and then act through a FormViewQt that finds controls
// by those names. Qt's parent ownership frees the children with the window, so nothing is deleted
// by hand. Painting is checked by grabbing widgets into images and reading single pixels. The
// plain tests at the end cover filter strings, URL and path checks and log formatting, and need no
// window.
class WidgetsTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test body, and a QWidget cannot be constructed until a
  // QApplication exists.
  void SetUp() override { gui_test::EnsureApp(); }
};

// The percentage is rounded down and kept within 0 to 100, while Maximum and Position still return
// the raw values. Position 2000 of 1000 reads 100, -3 reads 0, and 1 of 3 reads 33. A maximum of
// zero or less gives 0. With INT64_MAX / 4 the exact share is just under 25, hence 24; multiplying
// that position by 100 first would not fit in 64 bits.
TEST_F(WidgetsTest, GaugeTakesSixtyFourBitValuesAndNeverDividesByZero) {
  QWidget window;
  auto* gauge = new Gauge(&window);
  gauge->setObjectName(form1::kGauge);
  FormViewQt view(&window);
  struct Case {
    int64_t max;
    int64_t pos;
    int percent;
  };
  for (const Case c :
       {Case{100, 0, 0}, Case{100, 50, 50}, Case{8388608, 8388608, 100}, Case{0, 10, 0},
        Case{-5, 1, 0}, Case{1000, 2000, 100}, Case{1000, -3, 0},
        Case{int64_t{1} << 40, int64_t{1} << 39, 50}, Case{INT64_MAX, INT64_MAX / 4, 24},
        Case{INT64_MAX, INT64_MAX, 100}, Case{3, 1, 33}}) {
    view.SetGaugeMax(form1::kGauge, c.max);
    view.SetGaugePos(form1::kGauge, c.pos);
    EXPECT_EQ(gauge->Maximum(), c.max);
    EXPECT_EQ(gauge->Position(), c.pos);
    EXPECT_EQ(gauge->Percent(), c.percent) << c.max << "/" << c.pos;
    // Grabbing forces a paint, so the drawing code also runs with the zero, negative and huge
    // maxima, not just the Percent getter.
    EXPECT_FALSE(gauge->grab().isNull());
  }
  view.SetGaugeColor(form1::kGauge, kRed);
  EXPECT_EQ(gauge->ForeColor(), QColor(Qt::red));
}

TEST_F(WidgetsTest, StatusBarKeepsPanelTextsAndTheUndisplayedSimpleText) {
  QWidget window;
  // Two widths make two panels, so 0 and 1 are valid indexes and 2 is the first one out of range.
  auto* bar = new StatusBar({250, 50}, &window);
  bar->setObjectName(form3::kStatusBar2);
  FormViewQt view(&window);
  view.SetPanelText(form3::kStatusBar2, 0, "Scanning...");
  view.SetPanelText(form3::kStatusBar2, 1, "x");
  view.SetPanelText(form3::kStatusBar2, 2, "beyond the panels");
  view.SetSimpleText(form3::kStatusBar2, "simple");
  // The panels are read back after the simple text was set, which shows that the two are stored
  // apart. The write to panel 2 was dropped, and reading it gives an empty string.
  EXPECT_EQ(view.PanelText(form3::kStatusBar2, 0), "Scanning...");
  EXPECT_EQ(view.PanelText(form3::kStatusBar2, 1), "x");
  EXPECT_EQ(view.PanelText(form3::kStatusBar2, 2), "");
  EXPECT_EQ(bar->SimpleText(), "simple");
}

TEST_F(WidgetsTest, LabelsShowDeviceTextAsPlainTextAndFitIt) {
  QWidget window;
  auto* label = new QLabel(&window);
  label->setObjectName(form1::kLocationLabel);
  label->setProperty("kvrAutoSize", true);
  FormViewQt view(&window);
  // QLabel's default format detects markup and would render this as bold text with an image. Text
  // from a device must appear literally, tags included.
  const std::string markup = "<b>Pump</b> <img src=x>";
  view.SetText(form1::kLocationLabel, markup);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(view.Text(form1::kLocationLabel), markup);
  // The required width is measured from the literal string, tags included, because that is what a
  // plain-text label draws.
  EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(QString::fromStdString(markup)));
  view.SetFontColor(form1::kLocationLabel, kNavy);
  EXPECT_EQ(view.FontColor(form1::kLocationLabel), kNavy);
}

TEST_F(WidgetsTest, ComboItemIndexFollowsTheTextNotQtsLastChoice) {
  QWidget window;
  auto* combo = new QComboBox(&window);
  combo->setObjectName(form3::kAdapterCombo);
  combo->setEditable(true);
  FormViewQt view(&window);
  view.SetItems(form3::kAdapterCombo, {"[Wi-Fi] 192.168.1.20", "[Ethernet] 10.0.0.5"});
  view.SetText(form3::kAdapterCombo, "[Ethernet] 10.0.0.5");
  EXPECT_EQ(view.ItemIndex(form3::kAdapterCombo), 1);
  // Typing into the line edit does not move QComboBox's own current index, which would still be 1
  // here. The view has to compare the text with the items: a partial entry matches none and gives
  // -1, and the full first entry gives 0.
  combo->lineEdit()->setText("10.0.0.");
  EXPECT_EQ(view.ItemIndex(form3::kAdapterCombo), -1);
  combo->lineEdit()->setText("[Wi-Fi] 192.168.1.20");
  EXPECT_EQ(view.ItemIndex(form3::kAdapterCombo), 0);
  EXPECT_EQ(view.Items(form3::kAdapterCombo),
            (std::vector<std::string>{"[Wi-Fi] 192.168.1.20", "[Ethernet] 10.0.0.5"}));
}

TEST_F(WidgetsTest, RadioButtonsOfAGroupExcludeEachOtherAndCanAllBeCleared) {
  QWidget window;
  auto* open = new QRadioButton("Open", &window);
  open->setObjectName(form1::kApOpenRadio);
  auto* wpa = new QRadioButton("WPA/WPA2", &window);
  wpa->setObjectName(form1::kApWpaRadio);
  FormViewQt view(&window);
  view.SetChecked(form1::kApWpaRadio, true);
  EXPECT_TRUE(view.Checked(form1::kApWpaRadio));
  EXPECT_FALSE(view.Checked(form1::kApOpenRadio));
  // Qt refuses to uncheck the checked button of an auto-exclusive group, so clearing it needs
  // exclusivity lifted for a moment. The last check below makes sure it is switched on again
  // afterwards.
  view.SetChecked(form1::kApWpaRadio, false);
  EXPECT_FALSE(view.Checked(form1::kApWpaRadio));
  EXPECT_FALSE(view.Checked(form1::kApOpenRadio));
  EXPECT_TRUE(wpa->autoExclusive());
}

TEST_F(WidgetsTest, EnabledIsTheControlsOwnSetting) {
  QWidget window;
  auto* panel = new QWidget(&window);
  auto* edit = new QLineEdit(panel);
  edit->setObjectName(form1::kStaticMaskEdit);
  FormViewQt view(&window);
  // QWidget::isEnabled turns false for the children of a disabled parent. The view must still
  // report true, since the edit itself was never disabled.
  panel->setEnabled(false);
  EXPECT_TRUE(view.Enabled(form1::kStaticMaskEdit));
  view.SetEnabled(form1::kStaticMaskEdit, false);
  EXPECT_FALSE(view.Enabled(form1::kStaticMaskEdit));
}

TEST_F(WidgetsTest, UnknownControlsAreIgnored) {
  QWidget window;
  FormViewQt view(&window);
  view.SetText("NoSuchControl", "x");
  EXPECT_EQ(view.Text("NoSuchControl"), "");
  EXPECT_EQ(view.RowCount("NoSuchGrid"), 0);
}

TEST_F(WidgetsTest, GridCellsAreDrawnInTheColoursTheLogicAsksFor) {
  QWidget window;
  auto* grid = new TextGrid(1, &window);
  grid->setObjectName(form3::kDeviceGrid);
  grid->setColumnCount(2);
  grid->setRowCount(3);
  grid->setColumnWidth(0, 80);
  grid->setColumnWidth(1, 80);
  grid->verticalHeader()->setDefaultSectionSize(18);
  grid->resize(200, 100);
  auto* delegate = new GridCellDelegate(1, grid);
  grid->setItemDelegate(delegate);
  std::vector<std::pair<int, int>> asked;
  // The style source receives column before row, as SetCell does, whereas the Qt model index
  // further down takes row first. Cell (1, 2) here is therefore index(2, 1) there.
  delegate->SetStyleSource([&](int col, int row) {
    asked.emplace_back(col, row);
    CellStyle s;
    if (col == 1 && row == 2) {
      s.custom_colors = true;
      s.background = Rgb{0, 200, 0};
      s.text = Rgb{0, 0, 255};
    }
    return s;
  });
  FormViewQt view(&window);
  view.SetCell(form3::kDeviceGrid, 1, 2, "Setup");
  // The grab paints the viewport without showing the window, and that paint is what calls the
  // style source. It has to come before the check on the recorded cells.
  const QImage image = grid->viewport()->grab().toImage();
  const QRect cell = grid->visualRect(grid->model()->index(2, 1));
  // This pixel sits near the cell's corner, away from the centred text, so it shows pure
  // background.
  EXPECT_EQ(image.pixelColor(cell.left() + 2, cell.top() + 1), QColor(0, 200, 0));
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(1, 2)), asked.end());
  // The text is blue and centred: blue pixels lie on both sides of the column's middle.
  int left = 0, right = 0;
  for (int y = cell.top(); y <= cell.bottom(); ++y) {
    for (int x = cell.left(); x <= cell.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The green background has no blue and white has full green, so neither passes this test;
      // only pixels close to the blue text colour are counted.
      if (c.blue() > 150 && c.green() < 150) (x < cell.center().x() ? left : right)++;
    }
  }
  EXPECT_GT(left, 0);
  EXPECT_GT(right, 0);
}

// The device list is taller than the grid: its header row must stay put while the rows scroll.
TEST_F(WidgetsTest, GridHeaderRowStaysInPlaceWhileTheRowsScroll) {
  QWidget window;
  auto* grid = new TextGrid(1, &window);
  grid->setObjectName(form3::kDeviceGrid);
  grid->setColumnCount(2);
  // 33 rows of 18 pixels make 594 pixels in a grid 120 high, so there is plenty to scroll.
  grid->setRowCount(33);
  grid->verticalHeader()->setDefaultSectionSize(18);
  grid->setColumnWidth(0, 90);
  grid->setColumnWidth(1, 90);
  grid->resize(200, 120);
  auto* delegate = new GridCellDelegate(1, grid);
  grid->setItemDelegate(delegate);
  delegate->SetStyleSource([](int col, int row) {
    CellStyle s;
    if (col == 1) {
      s.custom_colors = true;
      s.background = row == 0 ? Rgb{0, 200, 0} : Rgb{255, 255, 255};
      s.text = Rgb{0, 0, 255};
    }
    return s;
  });
  FormViewQt view(&window);
  view.SetCell(form3::kDeviceGrid, 0, 0, "Head");
  view.SetCell(form3::kDeviceGrid, 1, 0, "Setup");
  for (int r = 1; r < 33; ++r) view.SetCell(form3::kDeviceGrid, 0, r, "Row " + std::to_string(r));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  const QRect vp = grid->viewport()->geometry();
  const QRect strip(vp.left(), vp.top(), vp.width(), 18);
  const QImage before = grid->grab(strip).toImage();
  // Column 0 is 90 wide, so x = 93 falls just inside column 1, where only row 0 has a green
  // background. Green at this spot therefore identifies the header row.
  EXPECT_EQ(before.pixelColor(90 + 3, 2), QColor(0, 200, 0));

  grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
  QCoreApplication::processEvents();
  // Without real scrolling the image comparison below would pass trivially.
  ASSERT_GT(grid->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(grid->grab(strip).toImage() == before) << "the header row moved with the rows";

  // A double-click on the header leaves the current cell as it was and still reaches the handler.
  int clicks = 0;
  grid->SetDoubleClickHandler([&] { ++clicks; });
  grid->setCurrentCell(30, 1);
  // The mouse events go to whichever child widget actually lies at the header strip, so the test
  // does not depend on how the header is kept in place. Positions must be mapped into that child's
  // coordinates.
  QWidget* under = grid->childAt(strip.center());
  ASSERT_NE(under, nullptr);
  QTest::mouseDClick(under, Qt::LeftButton, {}, under->mapFrom(grid, strip.center()));
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(grid->currentRow(), 30);
  EXPECT_EQ(grid->verticalScrollBar()->value(), grid->verticalScrollBar()->maximum());

  // Column edges are still dragged in the header row.
  const QPoint edge = under->mapFrom(grid, QPoint(vp.left() + 90, strip.center().y()));
  QTest::mousePress(under, Qt::LeftButton, {}, edge);
  // A move event has no button that caused it, but the left button must be listed as held for the
  // move to count as a drag. Moving 30 pixels from the edge at 90 gives a column width of 120.
  QMouseEvent drag(QEvent::MouseMove, QPointF(edge + QPoint(30, 0)),
                   under->mapToGlobal(QPointF(edge + QPoint(30, 0))), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(under, &drag);
  QTest::mouseRelease(under, Qt::LeftButton, {}, edge + QPoint(30, 0));
  EXPECT_EQ(grid->columnWidth(0), 120);
  QCoreApplication::processEvents();
  EXPECT_EQ(grid->grab(strip).toImage().pixelColor(120 + 3, 2), QColor(0, 200, 0));

  // Moving up to a row that would lie under the header brings it out below the header.
  const int top = grid->verticalScrollBar()->value();
  // The scroll value is used as a row number here: that row would sit at the very top of the
  // viewport, where the 18-pixel header is drawn.
  grid->setCurrentCell(top, 0);
  EXPECT_GE(grid->visualItemRect(grid->item(top, 0)).top(), 18);
}

// Label and pattern alternate between bars, and semicolons between patterns become spaces. A label
// without a pattern yields no filter.
TEST(DialogsQtTest, FiltersBecomeQtNameFilters) {
  EXPECT_EQ(ToNameFilters("bin|*.bin"), QStringList{"bin (*.bin)"});
  EXPECT_EQ(ToNameFilters("Images|*.bin;*.img|All|*"),
            (QStringList{"Images (*.bin *.img)", "All (*)"}));
  EXPECT_EQ(ToNameFilters(""), QStringList{});
  EXPECT_EQ(ToNameFilters("dangling"), QStringList{});
}

// The scheme must be http or https and a host must follow it; a space in the host also fails.
TEST(UrlOpenerQtTest, OnlyWebAddressesAreOpened) {
  EXPECT_TRUE(IsBrowsableUrl("http://192.168.0.20"));
  EXPECT_TRUE(IsBrowsableUrl("https://192.168.0.20"));
  EXPECT_FALSE(IsBrowsableUrl("http://"));
  EXPECT_FALSE(IsBrowsableUrl("file:///etc/passwd"));
  EXPECT_FALSE(IsBrowsableUrl("javascript:alert(1)"));
  EXPECT_FALSE(IsBrowsableUrl("http://a b"));
}

// A page must be an existing regular file, given by absolute path, with an html extension in
// either letter case. The link points to a page that is accepted by itself, so its rejection is
// due to being a link.
TEST(UrlOpenerQtTest, OnlyFullPathsOfHtmlFilesAreOpenedAsPages) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string base = dir.path().toStdString();
  for (const char* name : {"/dashboard.html", "/PAGE.HTML", "/notes.txt", "/run.sh"}) {
    QFile file(QString::fromStdString(base + name));
    // The files stay empty, so acceptance cannot depend on their content. Each one is closed when
    // its QFile leaves scope.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.html"));
  ASSERT_TRUE(QFile::link(QString::fromStdString(base + "/dashboard.html"),
                          QString::fromStdString(base + "/link.html")));
  const std::pair<std::string, bool> cases[] = {
      {base + "/dashboard.html", true},
      {base + "/PAGE.HTML", true},
      {base + "/notes.txt", false},
      {base + "/run.sh", false},
      {base + "/missing.html", false},
      {base + "/folder.html", false},
      {base + "/link.html", false},
      {"dashboard.html", false},
      {"http://127.0.0.1:8420/#token=x", false},
      {"", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(IsLocalPagePath(path), ok) << path;
}

// Each entry becomes one line: a newline inside the text is written as the four characters \x0A,
// so it cannot start a second line. Byte 7F is escaped too, while the bytes E3 80 80 pass through
// unchanged, which keeps multi-byte text intact.
TEST(LogMirrorTest, TagsLinesAndEscapesControlCharacters) {
  std::ostringstream out;
  LogMirror mirror(out);
  mirror.Write(form3::kWindow, "Scan IP:192.168.1.5");
  mirror.Write(form1::kWindow, "loc\nation\x7f\xE3\x80\x80");
  EXPECT_EQ(out.str(), "[Form3] Scan IP:192.168.1.5\n[Form1] loc\\x0Aation\\x7F\xE3\x80\x80\n");
}

}  // namespace
}  // namespace kvr
