#include "shell_win/forms_win32.h"

#include <utility>

#include "desktop/form1_layout.h"
#include "desktop/form1_texts.h"
#include "desktop/form3_layout.h"
#include "desktop/form3_texts.h"
#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"

namespace kvr {
namespace {

WinFont Font(const layout::Font& f) {
  return WinFont{f.family, f.pixel_size, f.bold};
}

RECT Box(const layout::Place& p) {
  return RECT{p.x, p.y, p.x + p.w, p.y + p.h};
}

// Adds controls of a group or panel at places relative to its top-left corner.
class Layout {
 public:
  Layout(WinWindow& w, int x = 0, int y = 0, std::optional<Rgb> background = std::nullopt)
      : w_(w), x_(x), y_(y), background_(background) {}

  // The layout inside a group or panel at `place` (of this layout).
  Layout Inside(const layout::Place& place, std::optional<Rgb> background = std::nullopt) const {
    return Layout(w_, x_ + place.x, y_ + place.y, background ? background : background_);
  }

  WinControlDesc Control(const char* name, WinControlKind kind, RECT place, const char* text,
                         WinFont font) const {
    WinControlDesc s;
    s.name = name;
    s.kind = kind;
    s.place = RECT{place.left + x_, place.top + y_, place.right + x_, place.bottom + y_};
    s.text = text ? text : "";
    s.font = std::move(font);
    s.background = background_;
    return s;
  }

  // A label sized to its text: made 1 x 1 at its corner, the window fits it to its text.
  void Label(const char* name, layout::Point at, const char* text, WinFont font,
             std::optional<Rgb> color = std::nullopt) const {
    WinControlDesc s =
        Control(name, WinControlKind::kLabel, Box({at.x, at.y, 1, 1}), text, std::move(font));
    s.auto_size = true;
    s.text_color = color;
    w_.Add(std::move(s));
  }
  void Edit(const char* name, RECT place, const char* text, WinFont font,
            const char* hint = nullptr, bool key = false, bool enabled = true) const {
    WinControlDesc s = Control(name, key ? WinControlKind::kKeyEdit : WinControlKind::kEdit, place,
                               text, std::move(font));
    if (hint) s.hint = hint;
    s.enabled = enabled;
    w_.Add(std::move(s));
  }
  void Radio(const char* name, RECT place, const char* text, WinFont font, bool checked,
             int group) const {
    WinControlDesc s = Control(name, WinControlKind::kRadio, place, text, std::move(font));
    s.checked = checked;
    s.radio_group = group;
    w_.Add(std::move(s));
  }
  // Pictures take the window's font (the setup page's); they show no text.
  void Picture(const char* name, RECT place, const char* picture, const char* hint) const {
    WinControlDesc s =
        Control(name, WinControlKind::kPicture, place, nullptr, Font(form1_layout::kWindowFont));
    s.picture = picture;
    if (hint) s.hint = hint;
    w_.Add(std::move(s));
  }
  void Group(const char* name, RECT place, const char* caption, WinFont font) const {
    w_.Add(Control(name, WinControlKind::kGroup, place, caption, std::move(font)));
  }

 private:
  WinWindow& w_;
  int x_, y_;
  std::optional<Rgb> background_;
};

}  // namespace

std::unique_ptr<WinWindow> BuildForm3() {
  namespace t = form3_texts;
  namespace p = form3_layout;
  auto w = std::make_unique<WinWindow>(WinWindow::Style{
      t::kCaption, kForm3ClientWidth, kForm3ClientHeight, true, nullptr, p::kBackground});
  const Layout l(*w);
  const WinFont window_font = Font(p::kWindowFont);
  const WinFont label_font = Font(p::kLabelFont);

  // Under the combo box where they overlap, as a windowless label lies under windowed controls.
  l.Label(form3::kAdapterErrorLabel, p::kLabel4, "", Font(p::kLabel4Font), p::kLabel4Color);

  WinControlDesc combo = l.Control(form3::kAdapterCombo, WinControlKind::kCombo, Box(p::kComboBox1),
                                   "", Font(p::kComboBox1Font));
  combo.hint = t::kComboBox1Hint;
  w->Add(std::move(combo));

  WinControlDesc adapter = l.Control(form3::kRefreshButton, WinControlKind::kButton,
                                     Box(p::kSpeedButton5), t::kSpeedButton5Caption, window_font);
  adapter.picture = "REFRESH";
  adapter.picture_size = p::kSpeedButton5PictureSize;
  adapter.hint = t::kSpeedButton5Hint;
  w->Add(std::move(adapter));

  l.Label(form3::kFromCaption, p::kLabel3, t::kLabel3, label_font);
  l.Edit(form3::kFirstHostEdit, Box(p::kEdit1), t::kEdit1, window_font, t::kEdit1Hint);
  l.Label(form3::kToCaption, p::kLabel2, t::kLabel2, label_font);
  l.Edit(form3::kLastHostEdit, Box(p::kEdit2), t::kEdit2, window_font, t::kEdit2Hint);

  WinControlDesc scan = l.Control(form3::kScanButton, WinControlKind::kButton,
                                  Box(p::kSpeedButton25), "", window_font);
  scan.picture = "SCAN";
  scan.picture_size = p::kSpeedButton25PictureSize;
  scan.hint = t::kSpeedButton25Hint;
  w->Add(std::move(scan));

  l.Label(form3::kDeviceCountLabel, p::kLabel1, t::kLabel1, label_font);

  // The list view shows row 0 in its header, so p::kStringGrid1FixedRows needs no setting here.
  WinControlDesc grid = l.Control(form3::kDeviceGrid, WinControlKind::kGrid, Box(p::kStringGrid1),
                                  "", Font(p::kStringGrid1Font));
  grid.hint = t::kStringGrid1Hint;
  grid.columns.assign(p::kStringGrid1Columns.begin(), p::kStringGrid1Columns.end());
  grid.row_height = p::kStringGrid1RowHeight;
  w->Add(std::move(grid));

  w->Add(l.Control(form3::kLog, WinControlKind::kMemo, Box(p::kMemo1), "", window_font));

  // "Target Link" sits beside Label1, above the grid's right end, where it can be seen.
  w->Add(l.Control(form3::kTargetLinkButton, WinControlKind::kButton, Box(p::kSpeedButton15),
                   t::kSpeedButton15Caption, window_font));

  // Status bars keep the system's face colour over the white window.
  for (const auto& [name, place] : {std::pair{form3::kStatusBar1, p::kStatusBar1},
                                    std::pair{form3::kStatusBar2, p::kStatusBar2}}) {
    WinControlDesc bar = l.Control(name, WinControlKind::kStatusBar, Box(place), "", window_font);
    bar.panels.assign(p::kStatusBarPanels.begin(), p::kStatusBarPanels.end());
    w->Add(std::move(bar));
  }
  w->Finish();
  w->SetRowCount(form3::kDeviceGrid, p::kStringGrid1Rows);
  return w;
}

std::unique_ptr<WinWindow> BuildForm1(HWND owner) {
  namespace t = form1_texts;
  namespace p = form1_layout;
  auto w = std::make_unique<WinWindow>(WinWindow::Style{
      t::kCaption, kForm1ClientWidth, kForm1ClientHeight, false, owner, p::kBackground});
  const Layout l(*w);
  const WinFont window_font = Font(p::kWindowFont);
  const WinFont group_font = Font(p::kGroupFont);
  const WinFont ap_label_font = Font(p::kApLabelFont);
  const WinFont ssid_edit_font = Font(p::kSsidEditFont);
  auto apply = [](const Layout& at, const char* name, const layout::Place& place) {
    at.Picture(name, Box(place), "APPLY", nullptr);
  };
  // Radio buttons exclude each other by the group number they are given; the groups are the
  // access point's key type, the station's key type and the Wi-Fi mode.
  constexpr int kApKeyType = 1;
  constexpr int kStationKeyType = 2;
  constexpr int kWifiMode = 3;

  // Status.
  l.Group(form1::kStatusGroup, Box(p::kGroupBox3), t::kGroupBox3, group_font);
  const Layout status = l.Inside(p::kGroupBox3);
  {
    // Fixed sizes, unlike the other labels, which fit their texts.
    WinControlDesc s = status.Control(form1::kDeviceLabel, WinControlKind::kLabel, Box(p::kLabel4),
                                      t::kLabel4, Font(p::kLabel4Font));
    s.text_color = p::kLabel4Color;
    w->Add(std::move(s));
    s = status.Control(form1::kLocationLabel, WinControlKind::kLabel, Box(p::kLabel5), t::kLabel5,
                       Font(p::kLabel5Font));
    s.text_color = p::kLabel5Color;
    w->Add(std::move(s));
  }
  status.Label(form1::kRssiLabel, p::kLabel15, t::kLabel15, window_font);
  status.Picture(form1::kLocateImage, Box(p::kImage3), "FIND_ME", t::kImage3Hint);

  // Access point.
  l.Group(form1::kApGroup, Box(p::kGroupBox1), t::kGroupBox1, group_font);
  const Layout ap = l.Inside(p::kGroupBox1);
  ap.Label(form1::kApSsidCaption, p::kLabel1, t::kLabel1, ap_label_font);
  ap.Label(form1::kApKeyTypeCaption, p::kLabel3, t::kLabel3, ap_label_font);
  ap.Label(form1::kApKeyCaption, p::kLabel2, t::kLabel2, ap_label_font);
  ap.Edit(form1::kApSsidEdit, Box(p::kEdit1), "", ssid_edit_font);
  ap.Radio(form1::kApOpenRadio, Box(p::kRadioButton1), t::kRadioButton1, window_font, true,
           kApKeyType);
  ap.Radio(form1::kApWpaRadio, Box(p::kRadioButton2), t::kRadioButton2, window_font, false,
           kApKeyType);
  ap.Edit(form1::kApKeyEdit, Box(p::kEdit2), "", ssid_edit_font, nullptr, true);
  apply(ap, form1::kApApplyImage, p::kImage5);

  // Station.
  l.Group(form1::kStationGroup, Box(p::kGroupBox2), t::kGroupBox2, group_font);
  const Layout station = l.Inside(p::kGroupBox2);
  station.Label(form1::kStationSsidCaption, p::kLabel6, t::kLabel6, window_font);
  station.Label(form1::kStationKeyTypeCaption, p::kLabel7, t::kLabel7, window_font);
  station.Label(form1::kStationKeyCaption, p::kLabel8, t::kLabel8, window_font);
  station.Edit(form1::kStationSsidEdit, Box(p::kEdit3), t::kEdit3, ssid_edit_font);
  station.Radio(form1::kStationOpenRadio, Box(p::kRadioButton3), t::kRadioButton3, window_font,
                false, kStationKeyType);
  station.Radio(form1::kStationWepRadio, Box(p::kRadioButton4), t::kRadioButton4, window_font,
                false, kStationKeyType);
  station.Radio(form1::kStationWpaRadio, Box(p::kRadioButton5), t::kRadioButton5, window_font, true,
                kStationKeyType);
  station.Edit(form1::kStationKeyEdit, Box(p::kEdit4), "", ssid_edit_font, nullptr, true);
  apply(station, form1::kStationApplyImage, p::kImage6);
  {
    WinControlDesc s = station.Control(form1::kStaticIpCheck, WinControlKind::kCheck,
                                       Box(p::kCheckBox1), t::kCheckBox1, window_font);
    s.hint = t::kCheckBox1Hint;
    w->Add(std::move(s));
  }
  {
    WinControlDesc s = station.Control(form1::kStaticIpPanel, WinControlKind::kPanel,
                                       Box(p::kPanel1), "", window_font);
    s.background = p::kPanel1Background;
    w->Add(std::move(s));
  }
  const Layout panel = station.Inside(p::kPanel1, p::kPanel1Background);
  panel.Label(form1::kStaticIpCaption, p::kLabel12, t::kLabel12, window_font);
  panel.Label(form1::kStaticMaskCaption, p::kLabel13, t::kLabel13, window_font);
  panel.Label(form1::kStaticGatewayCaption, p::kLabel14, t::kLabel14, window_font);
  panel.Edit(form1::kStaticIpEdit, Box(p::kEdit8), "", Font(p::kEdit8Font), t::kEdit8Hint);
  panel.Edit(form1::kStaticMaskEdit, Box(p::kEdit9), t::kEdit9, window_font, t::kEdit9Hint, false,
             false);
  panel.Edit(form1::kStaticGatewayEdit, Box(p::kEdit10), "", window_font, t::kEdit10Hint, false,
             false);
  apply(panel, form1::kStaticApplyImage, p::kImage2);

  // Wi-Fi mode.
  l.Group(form1::kWifiModeGroup, Box(p::kGroupBox5), t::kGroupBox5, Font(p::kGroupBox5Font));
  const Layout mode = l.Inside(p::kGroupBox5);
  mode.Radio(form1::kApModeRadio, Box(p::kRadioButton6), t::kRadioButton6, window_font, false,
             kWifiMode);
  mode.Radio(form1::kStationModeRadio, Box(p::kRadioButton7), t::kRadioButton7, window_font, true,
             kWifiMode);
  apply(mode, form1::kWifiModeApplyImage, p::kImage7);

  // Web login key.
  l.Group(form1::kWebGroup, Box(p::kGroupBox4), t::kGroupBox4, group_font);
  const Layout web = l.Inside(p::kGroupBox4);
  web.Label(form1::kWebKeyCaption, p::kLabel9, t::kLabel9, window_font);
  web.Edit(form1::kWebKeyEdit, Box(p::kEdit6), "", window_font, nullptr, true);
  apply(web, form1::kWebKeyApplyImage, p::kImage8);

  // Modbus port.
  l.Group(form1::kModbusGroup, Box(p::kGroupBox7), t::kGroupBox7, group_font);
  const Layout modbus = l.Inside(p::kGroupBox7);
  modbus.Label(form1::kModbusPortCaption, p::kLabel11, t::kLabel11, window_font);
  modbus.Edit(form1::kModbusPortEdit, Box(p::kEdit7), "", window_font);
  apply(modbus, form1::kModbusApplyImage, p::kImage1);

  // Location string.
  l.Group(form1::kLocationGroup, Box(p::kGroupBox6), t::kGroupBox6, group_font);
  const Layout location = l.Inside(p::kGroupBox6);
  location.Label(form1::kLocationCaption, p::kLabel10, t::kLabel10, window_font);
  location.Edit(form1::kLocationEdit, Box(p::kEdit5), "", window_font);
  apply(location, form1::kLocationApplyImage, p::kImage9);

  w->Add(l.Control(form1::kLog, WinControlKind::kMemo, Box(p::kMemo1), "", window_font));

  l.Picture(form1::kResetDefaultImage, Box(p::kImage10), "RESET_DEFAULT", nullptr);
  l.Picture(form1::kUpdateFirmwareImage, Box(p::kImage4), "UPDATE_FW", nullptr);
  l.Picture(form1::kRebootImage, Box(p::kImage11), "REBOOT", t::kImage11Hint);

  // Kept at the bottom edge, above the status bars.
  w->Add(l.Control(form1::kGauge, WinControlKind::kGauge, Box(p::kCGauge1), "",
                   Font(p::kCGauge1Font)));
  for (const auto& [name, place] : {std::pair{form1::kStatusBar1, p::kStatusBar1},
                                    std::pair{form1::kStatusBar2, p::kStatusBar2}}) {
    WinControlDesc bar = l.Control(name, WinControlKind::kStatusBar, Box(place), "", window_font);
    bar.panels.assign(p::kStatusBarPanels.begin(), p::kStatusBarPanels.end());
    bar.background = Rgb{255, 255, 255};  // the page's status bars are white
    w->Add(std::move(bar));
  }
  w->Finish();
  return w;
}

}  // namespace kvr
