#include "shell/form3.h"

#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>

#include "desktop/form3_texts.h"
#include "shell/controls.h"
#include "shell/fonts.h"
#include "shell/widgets.h"

namespace kvr {

namespace t = form3_texts;

Form3::Form3(QWidget* parent) : QWidget(parent) {
  setObjectName("Form3");
  setWindowTitle(QString::fromUtf8(t::kCaption));
  setWindowIcon(QIcon(":/kvr/app_icon.svg"));
  // Single border: no resizing; the usual title-bar buttons.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  const QFont window_font = LayoutFont("Tahoma", 11);
  setFont(window_font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);

  // Created before the combo box so that the combo box covers it where they overlap, as a
  // windowless label sits under windowed controls.
  auto* label4 = AddLabel(this, "Label4", 214, 1, "", LayoutFont("Tahoma", 21, true));
  QPalette red = label4->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  label4->setPalette(red);

  combo_box1_ = new QComboBox(this);
  combo_box1_->setObjectName("ComboBox1");
  combo_box1_->setEditable(true);
  combo_box1_->setInsertPolicy(QComboBox::NoInsert);  // typed text never becomes an item
  combo_box1_->setCompleter(nullptr);                 // nor is it completed behind the user
  combo_box1_->setFont(LayoutFont("Tahoma", 12));
  combo_box1_->setGeometry(10, 15, 375, 22);
  combo_box1_->setToolTip(t::kComboBox1Hint);

  speed_button5_ = AddFlatButton(this, "SpeedButton5", QRect(417, 12, 91, 27),
                                 t::kSpeedButton5Caption, window_font);
  speed_button5_->setIcon(QIcon(":/kvr/refresh.svg"));
  speed_button5_->setIconSize(QSize(24, 24));
  speed_button5_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  speed_button5_->setToolTip(t::kSpeedButton5Hint);

  const QFont bold12 = LayoutFont("Tahoma", 12, true);
  AddLabel(this, "Label3", 8, 56, t::kLabel3, bold12);
  AddEdit(this, "Edit1", QRect(97, 54, 34, 21), t::kEdit1, window_font, t::kEdit1Hint);
  AddLabel(this, "Label2", 144, 56, t::kLabel2, bold12);
  AddEdit(this, "Edit2", QRect(170, 54, 34, 21), t::kEdit2, window_font, t::kEdit2Hint);

  speed_button25_ =
      AddFlatButton(this, "SpeedButton25", QRect(453, 62, 32, 32), nullptr, window_font);
  speed_button25_->setIcon(QIcon(":/kvr/scan.svg"));
  speed_button25_->setIconSize(QSize(32, 32));
  speed_button25_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  speed_button25_->setToolTip(t::kSpeedButton25Hint);

  AddLabel(this, "Label1", 8, 85, t::kLabel1, bold12);

  string_grid1_ = new TextGrid(1, this);
  string_grid1_->setObjectName("StringGrid1");
  string_grid1_->setFont(LayoutFont("Cambria", 12));
  string_grid1_->setGeometry(8, 111, 507, 258);
  string_grid1_->setToolTip(t::kStringGrid1Hint);
  string_grid1_->setColumnCount(4);
  string_grid1_->setRowCount(33);
  string_grid1_->verticalHeader()->setDefaultSectionSize(18);
  const int widths[] = {100, 167, 163, 51};
  for (int c = 0; c < 4; ++c) string_grid1_->setColumnWidth(c, widths[c]);
  string_grid1_->setCurrentCell(1, 0);
  grid_delegate_ = new GridCellDelegate(1, string_grid1_);
  string_grid1_->setItemDelegate(grid_delegate_);

  memo1_ = AddDebugLog(this, QRect(0, 270, 458, 110));

  speed_button15_ = AddFlatButton(this, "SpeedButton15", QRect(kTargetLinkX, kTargetLinkY, 89, 19),
                                  t::kSpeedButton15Caption, window_font);
  speed_button15_->setToolButtonStyle(Qt::ToolButtonTextOnly);

  // Status bars keep the toolkit's face colour over the white window.
  const QPalette face = QPalette();
  auto* bar1 = new StatusBar({250, 50}, this);
  bar1->setObjectName("StatusBar1");
  bar1->setPalette(face);
  bar1->setFont(window_font);
  bar1->setGeometry(0, 367, 521, 20);
  auto* bar2 = new StatusBar({250, 50}, this);
  bar2->setObjectName("StatusBar2");
  bar2->setPalette(face);
  bar2->setFont(window_font);
  bar2->setGeometry(0, 387, 521, 20);
}

bool Form3::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && on_activate_) on_activate_();
  return QWidget::event(event);
}

}  // namespace kvr
