/*
 * Builds a fixed-size modal page in its constructor, taking places, fonts and texts from the
 * layout and text headers. Controls belong to their group or panel, so their places count from
 * that parent's corner, and Qt deletes them with it. Siblings stack in the order they are made, so
 * moving a block of the constructor can change which control covers another. Only the pictures,
 * one check box and the log are kept as pointers; the other controls are reached by objectName.
 * Nothing is connected to the buttons here, and the only outward call is the activation handler.
 */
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
#include <utility>
#include <vector>

#include "desktop/form1_layout.h"
#include "desktop/form1_texts.h"
#include "runtime/form1_controls.h"
#include "shell/controls.h"
#include "shell/fonts.h"
#include "shell/widgets.h"

namespace kvr {

namespace t = form1_texts;
namespace l = form1_layout;

namespace {

// Labels draw with WindowText and line edits with Text, so both roles are set and one function
// serves either. The Disabled group is left alone, so a disabled control still looks disabled.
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
  setObjectName(form1::kWindow);
  setWindowTitle(QString::fromUtf8(t::kCaption));
  setWindowIcon(QIcon(":/kvr/app_icon.svg"));
  // Single border; system menu and minimise, no maximise.
  // Customised, so that no default adds a maximise button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // No layout manager moves the controls, so the window keeps the one size their places were drawn
  // for.
  setFixedSize(kClientWidth, kClientHeight);
  // Keeps the dialog modal even when it is opened with show or open; exec would make it modal by
  // itself.
  setModal(true);
  const QFont window_font = LayoutFont(l::kWindowFont);
  setFont(window_font);
  QPalette pal = palette();
  // Child widgets inherit this Window colour, so the groups that fill their own background come
  // out in the page's colour too.
  pal.setColor(QPalette::Window, ToQColor(l::kBackground));
  setPalette(pal);
  setAutoFillBackground(true);

  const QFont group_font = LayoutFont(l::kGroupFont);
  const QFont ap_label_font = LayoutFont(l::kApLabelFont);
  const QFont ssid_edit_font = LayoutFont(l::kSsidEditFont);
  // The number n serves as both name and index: n = 3 gives the object name "Image3" and fills
  // images_[3]. It must lie in 1 to 11 and be used once, since a second use would replace the
  // pointer while the first button stayed on the page.
  auto picture = [this](QWidget* owner, int n, const layout::Place& place, const char* svg,
                        const char* hint) {
    auto* b = new PictureButton(QString(":/kvr/") + svg, owner);
    b->setObjectName(QString("Image%1").arg(n));
    b->setGeometry(ToQRect(place));
    if (hint) b->setToolTip(QString::fromUtf8(hint));
    images_[static_cast<size_t>(n)] = b;
  };
  // The apply buttons share one picture and have no hint; only the owner, number and place differ.
  auto apply = [&](QWidget* owner, int n, const layout::Place& place) {
    picture(owner, n, place, "apply.svg", nullptr);
  };

  // Status.
  QGroupBox* status =
      AddOpaqueGroup(this, form1::kStatusGroup, ToQRect(l::kGroupBox3), t::kGroupBox3, group_font);
  // The device and location labels have a fixed size, so a longer text set later does not grow
  // over the neighbouring controls. SetTextColor gives them colours of their own instead of the
  // page's text colour.
  QLabel* label4 = AddFixedLabel(status, form1::kDeviceLabel, ToQRect(l::kLabel4), t::kLabel4,
                                 LayoutFont(l::kLabel4Font));
  label4->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label4->setAutoFillBackground(true);
  SetTextColor(label4, ToQColor(l::kLabel4Color));
  QLabel* label5 = AddFixedLabel(status, form1::kLocationLabel, ToQRect(l::kLabel5), t::kLabel5,
                                 LayoutFont(l::kLabel5Font));
  label5->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label5->setAutoFillBackground(true);
  SetTextColor(label5, ToQColor(l::kLabel5Color));
  AddLabel(status, form1::kRssiLabel, l::kLabel15, t::kLabel15, window_font);
  picture(status, 3, l::kImage3, "find_me.svg", t::kImage3Hint);

  // Access point.
  QGroupBox* ap =
      AddOpaqueGroup(this, form1::kApGroup, ToQRect(l::kGroupBox1), t::kGroupBox1, group_font);
  AddLabel(ap, form1::kApSsidCaption, l::kLabel1, t::kLabel1, ap_label_font);
  AddLabel(ap, form1::kApKeyTypeCaption, l::kLabel3, t::kLabel3, ap_label_font);
  AddLabel(ap, form1::kApKeyCaption, l::kLabel2, t::kLabel2, ap_label_font);
  // No pointer to the edits is stored, so a changed object name breaks whatever looks the control
  // up by it.
  AddEdit(ap, form1::kApSsidEdit, ToQRect(l::kEdit1), "", ssid_edit_font);
  // Qt makes radio buttons exclusive among those with the same parent, so the access point,
  // station and mode groups each hold one choice without a QButtonGroup. The page starts with the
  // open type for the access point, WPA for the station, and station mode.
  AddRadio(ap, form1::kApOpenRadio, ToQRect(l::kRadioButton1), t::kRadioButton1, window_font, true);
  AddRadio(ap, form1::kApWpaRadio, ToQRect(l::kRadioButton2), t::kRadioButton2, window_font, false);
  MakeKeyEdit(AddEdit(ap, form1::kApKeyEdit, ToQRect(l::kEdit2), "", ssid_edit_font));
  apply(ap, 5, l::kImage5);

  // Station.
  QGroupBox* station =
      AddOpaqueGroup(this, form1::kStationGroup, ToQRect(l::kGroupBox2), t::kGroupBox2, group_font);
  AddLabel(station, form1::kStationSsidCaption, l::kLabel6, t::kLabel6, window_font);
  AddLabel(station, form1::kStationKeyTypeCaption, l::kLabel7, t::kLabel7, window_font);
  AddLabel(station, form1::kStationKeyCaption, l::kLabel8, t::kLabel8, window_font);
  AddEdit(station, form1::kStationSsidEdit, ToQRect(l::kEdit3), t::kEdit3, ssid_edit_font);
  AddRadio(station, form1::kStationOpenRadio, ToQRect(l::kRadioButton3), t::kRadioButton3,
           window_font, false);
  AddRadio(station, form1::kStationWepRadio, ToQRect(l::kRadioButton4), t::kRadioButton4,
           window_font, false);
  AddRadio(station, form1::kStationWpaRadio, ToQRect(l::kRadioButton5), t::kRadioButton5,
           window_font, true);
  // AddEdit returns the new edit, which MakeKeyEdit then masks. The access point, station and web
  // login keys all pass through it; a new key field needs the same call, or its text shows in
  // clear.
  MakeKeyEdit(AddEdit(station, form1::kStationKeyEdit, ToQRect(l::kEdit4), "", ssid_edit_font));
  apply(station, 6, l::kImage6);
  check_box1_ = AddCheck(station, form1::kStaticIpCheck, ToQRect(l::kCheckBox1), t::kCheckBox1,
                         window_font, false);
  check_box1_->setToolTip(t::kCheckBox1Hint);

  // The panel is a child of the station group and the parent of the static address controls, so
  // hiding, moving or disabling it acts on all of them together.
  auto* panel = new QFrame(station);
  panel->setObjectName(form1::kStaticIpPanel);
  panel->setFont(window_font);
  panel->setGeometry(ToQRect(l::kPanel1));
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  // The change is made on a copy of the panel's palette, so the grey reaches the panel and its
  // children but not the station group around it.
  QPalette grey = panel->palette();
  grey.setColor(QPalette::Window, ToQColor(l::kPanel1Background));
  panel->setPalette(grey);
  panel->setAutoFillBackground(true);
  AddLabel(panel, form1::kStaticIpCaption, l::kLabel12, t::kLabel12, window_font);
  AddLabel(panel, form1::kStaticMaskCaption, l::kLabel13, t::kLabel13, window_font);
  AddLabel(panel, form1::kStaticGatewayCaption, l::kLabel14, t::kLabel14, window_font);
  QLineEdit* edit8 = AddEdit(panel, form1::kStaticIpEdit, ToQRect(l::kEdit8), "",
                             LayoutFont(l::kEdit8Font), t::kEdit8Hint);
  SetTextColor(edit8, Qt::black);
  // Mask and gateway start disabled, while the address edit above stays enabled and the static
  // address check box starts unchecked. Code that enables them has to find them by name, as the
  // pointers returned here are not kept.
  AddEdit(panel, form1::kStaticMaskEdit, ToQRect(l::kEdit9), t::kEdit9, window_font, t::kEdit9Hint)
      ->setEnabled(false);
  AddEdit(panel, form1::kStaticGatewayEdit, ToQRect(l::kEdit10), "", window_font, t::kEdit10Hint)
      ->setEnabled(false);
  apply(panel, 2, l::kImage2);

  // Wi-Fi mode.
  QGroupBox* mode = AddOpaqueGroup(this, form1::kWifiModeGroup, ToQRect(l::kGroupBox5),
                                   t::kGroupBox5, LayoutFont(l::kGroupBox5Font));
  AddRadio(mode, form1::kApModeRadio, ToQRect(l::kRadioButton6), t::kRadioButton6, window_font,
           false);
  AddRadio(mode, form1::kStationModeRadio, ToQRect(l::kRadioButton7), t::kRadioButton7, window_font,
           true);
  apply(mode, 7, l::kImage7);

  // Web login key.
  QGroupBox* web =
      AddOpaqueGroup(this, form1::kWebGroup, ToQRect(l::kGroupBox4), t::kGroupBox4, group_font);
  AddLabel(web, form1::kWebKeyCaption, l::kLabel9, t::kLabel9, window_font);
  MakeKeyEdit(AddEdit(web, form1::kWebKeyEdit, ToQRect(l::kEdit6), "", window_font));
  apply(web, 8, l::kImage8);

  // Modbus port.
  QGroupBox* modbus =
      AddOpaqueGroup(this, form1::kModbusGroup, ToQRect(l::kGroupBox7), t::kGroupBox7, group_font);
  AddLabel(modbus, form1::kModbusPortCaption, l::kLabel11, t::kLabel11, window_font);
  AddEdit(modbus, form1::kModbusPortEdit, ToQRect(l::kEdit7), "", window_font);
  apply(modbus, 1, l::kImage1);

  // Location string.
  QGroupBox* location = AddOpaqueGroup(this, form1::kLocationGroup, ToQRect(l::kGroupBox6),
                                       t::kGroupBox6, group_font);
  AddLabel(location, form1::kLocationCaption, l::kLabel10, t::kLabel10, window_font);
  AddEdit(location, form1::kLocationEdit, ToQRect(l::kEdit5), "", window_font);
  apply(location, 9, l::kImage9);

  // Made after the groups, so that it lies over them wherever they overlap once it is shown.
  memo1_ = AddDebugLog(this, form1::kLog, ToQRect(l::kMemo1));
  memo1_->setFrameShape(QFrame::NoFrame);

  // These three belong to the page and not to a group, so their places count from the page's own
  // corner.
  picture(this, 10, l::kImage10, "reset_default.svg", nullptr);
  picture(this, 4, l::kImage4, "update_fw.svg", nullptr);
  picture(this, 11, l::kImage11, "reboot.svg", t::kImage11Hint);

  // Kept at the bottom edge, above the status bars.
  auto* gauge = new Gauge(this);
  gauge->setObjectName(form1::kGauge);
  gauge->setFont(LayoutFont(l::kCGauge1Font));
  gauge->setGeometry(ToQRect(l::kCGauge1));

  // Both bars get the same panel widths and differ only in name and place. They are made last and
  // so lie on top of any sibling they touch.
  for (const auto& [name, place] : {std::pair{form1::kStatusBar1, l::kStatusBar1},
                                    std::pair{form1::kStatusBar2, l::kStatusBar2}}) {
    auto* bar = new StatusBar(
        std::vector<int>(l::kStatusBarPanels.begin(), l::kStatusBarPanels.end()), this);
    bar->setObjectName(name);
    bar->setFont(window_font);
    bar->setGeometry(ToQRect(place));
  }
}

PictureButton* Form1::Image(int n) const {
  // The array has 12 slots so that the numbers can be used as they are, with slot 0 left null.
  // Without this check, 12 or a negative n would read outside it. Callers must expect null for a
  // number out of range.
  if (n < 1 || n > 11) return nullptr;
  return images_[static_cast<size_t>(n)];
}

bool Form1::event(QEvent* event) {
  // The handler runs before QDialog sees the event, and the event is passed on in either case. A
  // handler that opens a message box is called again when that box closes, so it must be ready for
  // repeated and nested calls.
  if (event->type() == QEvent::WindowActivate && on_activate_) on_activate_();
  return QDialog::event(event);
}

void Form1::keyPressEvent(QKeyEvent* event) {
  // The page closes by its title bar only; Escape does not dismiss it.
  if (event->key() == Qt::Key_Escape) {
    // QDialog would answer Escape with reject, which ends exec. Accepting the event also keeps it
    // from travelling on to a parent widget.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace kvr
