/*
 * Builds a fixed-size top-level window for choosing an adapter and a range of hosts, starting a
 * scan and listing devices in a grid. The constructor makes every control from the layout and text
 * headers, with the window as parent, so stacking follows the order of creation. It fills in
 * starting texts and sizes but connects no button and puts no device in the grid. Afterwards the
 * class acts only when the window is activated, by calling the handler if one is set.
 */
#include "shell/form3.h"

#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>
#include <utility>
#include <vector>

#include "desktop/form3_layout.h"
#include "desktop/form3_texts.h"
#include "runtime/form3_controls.h"
#include "shell/controls.h"
#include "shell/fonts.h"
#include "shell/widgets.h"

namespace kvr {

namespace t = form3_texts;
namespace l = form3_layout;

Form3::Form3(QWidget* parent) : QWidget(parent) {
  setObjectName(form3::kWindow);
  setWindowTitle(QString::fromUtf8(t::kCaption));
  setWindowIcon(QIcon(":/kvr/app_icon.svg"));
  // Single border: no resizing; the usual title-bar buttons.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  const QFont window_font = LayoutFont(l::kWindowFont);
  setFont(window_font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ToQColor(l::kBackground));
  setPalette(pal);
  setAutoFillBackground(true);

  // Created before the combo box so that the combo box covers it where they overlap, as a
  // windowless label sits under windowed controls.
  auto* label4 =
      AddLabel(this, form3::kAdapterErrorLabel, l::kLabel4, "", LayoutFont(l::kLabel4Font));
  // Changes the text colour alone, on a copy of the label's palette. The label starts empty and is
  // sized to its text, so it needs FitLabelToText after a message is put into it.
  QPalette red = label4->palette();
  red.setColor(QPalette::WindowText, ToQColor(l::kLabel4Color));
  label4->setPalette(red);

  combo_box1_ = new QComboBox(this);
  combo_box1_->setObjectName(form3::kAdapterCombo);
  // Has to come before setCompleter: this call creates the line edit along with a default
  // completer, and without a line edit setCompleter has no effect.
  combo_box1_->setEditable(true);
  combo_box1_->setInsertPolicy(QComboBox::NoInsert);  // typed text never becomes an item
  combo_box1_->setCompleter(nullptr);                 // nor is it completed behind the user
  combo_box1_->setFont(LayoutFont(l::kComboBox1Font));
  combo_box1_->setGeometry(ToQRect(l::kComboBox1));
  combo_box1_->setToolTip(t::kComboBox1Hint);

  speed_button5_ = AddFlatButton(this, form3::kRefreshButton, ToQRect(l::kSpeedButton5),
                                 t::kSpeedButton5Caption, window_font);
  speed_button5_->setIcon(QIcon(":/kvr/refresh.svg"));
  // Without an explicit size the style would choose one, and the picture could differ from the
  // layout's.
  speed_button5_->setIconSize(QSize(l::kSpeedButton5PictureSize, l::kSpeedButton5PictureSize));
  speed_button5_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  speed_button5_->setToolTip(t::kSpeedButton5Hint);

  const QFont label_font = LayoutFont(l::kLabelFont);
  AddLabel(this, form3::kFromCaption, l::kLabel3, t::kLabel3, label_font);
  AddEdit(this, form3::kFirstHostEdit, ToQRect(l::kEdit1), t::kEdit1, window_font, t::kEdit1Hint);
  AddLabel(this, form3::kToCaption, l::kLabel2, t::kLabel2, label_font);
  AddEdit(this, form3::kLastHostEdit, ToQRect(l::kEdit2), t::kEdit2, window_font, t::kEdit2Hint);

  speed_button25_ =
      AddFlatButton(this, form3::kScanButton, ToQRect(l::kSpeedButton25), nullptr, window_font);
  speed_button25_->setIcon(QIcon(":/kvr/scan.svg"));
  speed_button25_->setIconSize(QSize(l::kSpeedButton25PictureSize, l::kSpeedButton25PictureSize));
  speed_button25_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  speed_button25_->setToolTip(t::kSpeedButton25Hint);

  AddLabel(this, form3::kDeviceCountLabel, l::kLabel1, t::kLabel1, label_font);

  // The header is made of ordinary table rows at the top, so the row count includes it and data
  // begins at row index kStringGrid1FixedRows. With one fixed row, for example, row 0 is the
  // header and row 1 the first data row.
  string_grid1_ = new TextGrid(l::kStringGrid1FixedRows, this);
  string_grid1_->setObjectName(form3::kDeviceGrid);
  string_grid1_->setFont(LayoutFont(l::kStringGrid1Font));
  string_grid1_->setGeometry(ToQRect(l::kStringGrid1));
  string_grid1_->setToolTip(t::kStringGrid1Hint);
  // The number of columns comes from the list of widths, so the loop below stays inside that list.
  // The columns must exist before their widths are set.
  string_grid1_->setColumnCount(static_cast<int>(l::kStringGrid1Columns.size()));
  string_grid1_->setRowCount(l::kStringGrid1Rows);
  // As a default it also covers rows added later, so growing the grid needs no further sizing.
  string_grid1_->verticalHeader()->setDefaultSectionSize(l::kStringGrid1RowHeight);
  for (int c = 0; c < string_grid1_->columnCount(); ++c) {
    string_grid1_->setColumnWidth(c, l::kStringGrid1Columns[static_cast<size_t>(c)]);
  }
  // The first row below the header is current.
  string_grid1_->setCurrentCell(l::kStringGrid1FixedRows, 0);
  // Gets the same number of fixed rows as the grid, so both agree on where the header ends. A view
  // does not take over its delegate, which must therefore live as long as the grid can paint.
  grid_delegate_ = new GridCellDelegate(l::kStringGrid1FixedRows, string_grid1_);
  string_grid1_->setItemDelegate(grid_delegate_);

  // Made after the grid, so that the log covers it where the two overlap.
  memo1_ = AddDebugLog(this, form3::kLog, ToQRect(l::kMemo1));

  speed_button15_ = AddFlatButton(this, form3::kTargetLinkButton, ToQRect(l::kSpeedButton15),
                                  t::kSpeedButton15Caption, window_font);
  speed_button15_->setToolButtonStyle(Qt::ToolButtonTextOnly);

  // Status bars keep the toolkit's face colour over the white window.
  const QPalette face = QPalette();
  for (const auto& [name, place] : {std::pair{form3::kStatusBar1, l::kStatusBar1},
                                    std::pair{form3::kStatusBar2, l::kStatusBar2}}) {
    auto* bar = new StatusBar(
        std::vector<int>(l::kStatusBarPanels.begin(), l::kStatusBarPanels.end()), this);
    bar->setObjectName(name);
    bar->setPalette(face);
    bar->setFont(window_font);
    bar->setGeometry(ToQRect(place));
  }
}

bool Form3::event(QEvent* event) {
  // Activation comes on each return to the window, for instance after a dialog over it closes, and
  // not only when it is first shown. One-time work in the handler needs its own check.
  if (event->type() == QEvent::WindowActivate && on_activate_) on_activate_();
  return QWidget::event(event);
}

}  // namespace kvr
