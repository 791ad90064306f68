#include "shell/form1.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>

#include "desktop/form1_texts.h"
#include "shell/controls.h"
#include "shell/fonts.h"
#include "shell/widgets.h"

namespace kvr {

namespace t = form1_texts;

namespace {

void SetTextColor(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Active, QPalette::WindowText, c);
  pal.setColor(QPalette::Inactive, QPalette::WindowText, c);
  pal.setColor(QPalette::Active, QPalette::Text, c);
  pal.setColor(QPalette::Inactive, QPalette::Text, c);
  w->setPalette(pal);
}

// Groups paint their own background, so one that overlaps another covers its frame.
QGroupBox* AddOpaqueGroup(QWidget* parent, const char* name, const QRect& place,
                          const char* caption, const QFont& font) {
  QGroupBox* g = AddGroup(parent, name, place, caption, font);
  g->setAutoFillBackground(true);
  return g;
}

}  // namespace

Form1::Form1(QWidget* parent) : QDialog(parent) {
  setObjectName("Form1");
  setWindowTitle(QString::fromUtf8(t::kCaption));
  setWindowIcon(QIcon(":/kvr/app_icon.svg"));
  // Single border; system menu and minimise, no maximise.
  // Customised, so that no default adds a maximise button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  setModal(true);
  const QFont window_font = LayoutFont("Tahoma", 11);
  setFont(window_font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);

  const QFont group_font = LayoutFont("Tahoma", 13, true);
  const QFont label13 = LayoutFont("Tahoma", 13);
  const QFont edit_bold12 = LayoutFont("Tahoma", 12, true);
  auto picture = [this](QWidget* owner, int n, const QRect& place, const char* svg,
                        const char* hint) {
    auto* b = new PictureButton(QString(":/kvr/") + svg, owner);
    b->setObjectName(QString("Image%1").arg(n));
    b->setGeometry(place);
    if (hint) b->setToolTip(QString::fromUtf8(hint));
    images_[static_cast<size_t>(n)] = b;
  };
  auto apply = [&](QWidget* owner, int n, int x, int y) {
    picture(owner, n, QRect(x, y, 24, 24), "apply.svg", nullptr);
  };

  // Status.
  QGroupBox* status =
      AddOpaqueGroup(this, "GroupBox3", QRect(0, 0, 693, 74), t::kGroupBox3, group_font);
  QLabel* label4 = AddFixedLabel(status, "Label4", QRect(9, 18, 264, 24), t::kLabel4,
                                 LayoutFont("Calibri", 19, true));
  label4->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label4->setAutoFillBackground(true);
  SetTextColor(label4, Qt::red);
  QLabel* label5 = AddFixedLabel(status, "Label5", QRect(9, 40, 263, 21), t::kLabel5,
                                 LayoutFont("Calibri", 16, true));
  label5->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label5->setAutoFillBackground(true);
  SetTextColor(label5, QColor(0, 0, 128));
  AddLabel(status, "Label15", 610, 50, t::kLabel15, window_font);
  picture(status, 3, QRect(651, 18, 24, 24), "find_me.svg", t::kImage3Hint);

  // Access point.
  QGroupBox* ap =
      AddOpaqueGroup(this, "GroupBox1", QRect(0, 65, 348, 125), t::kGroupBox1, group_font);
  AddLabel(ap, "Label1", 16, 24, t::kLabel1, label13);
  AddLabel(ap, "Label3", 16, 55, t::kLabel3, label13);
  AddLabel(ap, "Label2", 16, 84, t::kLabel2, label13);
  AddEdit(ap, "Edit1", QRect(95, 22, 242, 22), "", edit_bold12);
  AddRadio(ap, "RadioButton1", QRect(95, 54, 65, 17), t::kRadioButton1, window_font, true);
  AddRadio(ap, "RadioButton2", QRect(178, 54, 97, 17), t::kRadioButton2, window_font, false);
  MakeKeyEdit(AddEdit(ap, "Edit2", QRect(95, 81, 175, 22), "", edit_bold12));
  apply(ap, 5, 313, 79);

  // Station.
  QGroupBox* station =
      AddOpaqueGroup(this, "GroupBox2", QRect(346, 65, 347, 248), t::kGroupBox2, group_font);
  AddLabel(station, "Label6", 16, 24, t::kLabel6, window_font);
  AddLabel(station, "Label7", 16, 53, t::kLabel7, window_font);
  AddLabel(station, "Label8", 16, 84, t::kLabel8, window_font);
  AddEdit(station, "Edit3", QRect(95, 21, 242, 22), t::kEdit3, edit_bold12);
  AddRadio(station, "RadioButton3", QRect(95, 54, 65, 17), t::kRadioButton3, window_font, false);
  AddRadio(station, "RadioButton4", QRect(178, 54, 65, 17), t::kRadioButton4, window_font, false);
  AddRadio(station, "RadioButton5", QRect(257, 54, 85, 17), t::kRadioButton5, window_font, true);
  MakeKeyEdit(AddEdit(station, "Edit4", QRect(95, 81, 175, 22), "", edit_bold12));
  apply(station, 6, 313, 77);
  check_box1_ =
      AddCheck(station, "CheckBox1", QRect(16, 119, 81, 17), t::kCheckBox1, window_font, false);
  check_box1_->setToolTip(t::kCheckBox1Hint);

  auto* panel = new QFrame(station);
  panel->setObjectName("Panel1");
  panel->setFont(window_font);
  panel->setGeometry(2, 139, 340, 104);
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  QPalette grey = panel->palette();
  grey.setColor(QPalette::Window, QColor(227, 227, 227));  // light 3-D grey
  panel->setPalette(grey);
  panel->setAutoFillBackground(true);
  AddLabel(panel, "Label12", 23, 15, t::kLabel12, window_font);
  AddLabel(panel, "Label13", 23, 45, t::kLabel13, window_font);
  AddLabel(panel, "Label14", 23, 74, t::kLabel14, window_font);
  QLineEdit* edit8 = AddEdit(panel, "Edit8", QRect(90, 12, 175, 24), "",
                             LayoutFont("Tahoma", 13, true), t::kEdit8Hint);
  SetTextColor(edit8, Qt::black);
  AddEdit(panel, "Edit9", QRect(90, 43, 175, 22), t::kEdit9, window_font, t::kEdit9Hint)
      ->setEnabled(false);
  AddEdit(panel, "Edit10", QRect(90, 72, 175, 22), "", window_font, t::kEdit10Hint)
      ->setEnabled(false);
  apply(panel, 2, 303, 41);

  // Wi-Fi mode.
  QGroupBox* mode = AddOpaqueGroup(this, "GroupBox5", QRect(345, 309, 348, 49), t::kGroupBox5,
                                   LayoutFont("Tahoma", 12, true));
  AddRadio(mode, "RadioButton6", QRect(95, 20, 50, 17), t::kRadioButton6, window_font, false);
  AddRadio(mode, "RadioButton7", QRect(178, 20, 68, 17), t::kRadioButton7, window_font, true);
  apply(mode, 7, 313, 15);

  // Web login key.
  QGroupBox* web =
      AddOpaqueGroup(this, "GroupBox4", QRect(0, 187, 348, 60), t::kGroupBox4, group_font);
  AddLabel(web, "Label9", 14, 25, t::kLabel9, window_font);
  MakeKeyEdit(AddEdit(web, "Edit6", QRect(95, 24, 175, 22), "", window_font));
  apply(web, 8, 313, 22);

  // Modbus port.
  QGroupBox* modbus =
      AddOpaqueGroup(this, "GroupBox7", QRect(0, 234, 347, 59), t::kGroupBox7, group_font);
  AddLabel(modbus, "Label11", 16, 26, t::kLabel11, window_font);
  AddEdit(modbus, "Edit7", QRect(95, 24, 98, 22), "", window_font);
  apply(modbus, 1, 313, 21);

  // Location string.
  QGroupBox* location =
      AddOpaqueGroup(this, "GroupBox6", QRect(0, 290, 347, 68), t::kGroupBox6, group_font);
  AddLabel(location, "Label10", 16, 26, t::kLabel10, window_font);
  AddEdit(location, "Edit5", QRect(95, 24, 202, 22), "", window_font);
  apply(location, 9, 313, 21);

  memo1_ = AddDebugLog(this, QRect(0, 299, 694, 70));
  memo1_->setFrameShape(QFrame::NoFrame);

  picture(this, 10, QRect(32, 380, 178, 29), "reset_default.svg", nullptr);
  picture(this, 4, QRect(258, 380, 178, 29), "update_fw.svg", nullptr);
  picture(this, 11, QRect(483, 380, 178, 29), "reboot.svg", t::kImage11Hint);

  // Kept at the bottom edge, above the status bars.
  auto* gauge = new Gauge(this);
  gauge->setObjectName("CGauge1");
  gauge->setFont(LayoutFont("Tahoma", 8));
  gauge->setGeometry(0, 423 - 9, kClientWidth, 9);

  auto* bar1 = new StatusBar({220, 200}, this);
  bar1->setObjectName("StatusBar1");
  bar1->setFont(window_font);
  bar1->setGeometry(0, 423, 694, 19);
  auto* bar2 = new StatusBar({220, 200}, this);
  bar2->setObjectName("StatusBar2");
  bar2->setFont(window_font);
  bar2->setGeometry(0, 442, 694, 19);
}

PictureButton* Form1::Image(int n) const {
  if (n < 1 || n > 11) return nullptr;
  return images_[static_cast<size_t>(n)];
}

bool Form1::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && on_activate_) on_activate_();
  return QDialog::event(event);
}

void Form1::keyPressEvent(QKeyEvent* event) {
  // The page closes by its title bar only; Escape does not dismiss it.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace kvr
