#include "shell_win/forms_win32.h"

#include "desktop/form1_texts.h"
#include "desktop/form3_texts.h"

namespace kvr {
namespace {

WinFont Font(const char* family, int pixel_size, bool bold = false) {
  return WinFont{family, pixel_size, bold};
}

RECT Box(int x, int y, int w, int h) {
  return RECT{x, y, x + w, y + h};
}

// Adds controls of a group or panel at places relative to its top-left corner.
class Layout {
 public:
  Layout(WinWindow& w, int x = 0, int y = 0, std::optional<Rgb> background = std::nullopt)
      : w_(w), x_(x), y_(y), background_(background) {}

  Layout Inside(int x, int y, std::optional<Rgb> background = std::nullopt) const {
    return Layout(w_, x_ + x, y_ + y, background ? background : background_);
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

  void Label(const char* name, int x, int y, const char* text, WinFont font,
             std::optional<Rgb> color = std::nullopt) const {
    WinControlDesc s =
        Control(name, WinControlKind::kLabel, Box(x, y, 1, 1), text, std::move(font));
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
  void Picture(const char* name, RECT place, const char* picture, const char* hint) const {
    WinControlDesc s = Control(name, WinControlKind::kPicture, place, nullptr, Font("Tahoma", 11));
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

constexpr Rgb kPanelGrey{227, 227, 227};

}  // namespace

std::unique_ptr<WinWindow> BuildForm3() {
  namespace t = form3_texts;
  auto w = std::make_unique<WinWindow>(WinWindow::Style{
      t::kCaption, kForm3ClientWidth, kForm3ClientHeight, true, nullptr, Rgb{255, 255, 255}});
  const Layout l(*w);
  const WinFont window_font = Font("Tahoma", 11);
  const WinFont bold12 = Font("Tahoma", 12, true);

  // Under the combo box where they overlap, as a windowless label lies under windowed controls.
  l.Label("Label4", 214, 1, "", Font("Tahoma", 21, true), kRed);

  WinControlDesc combo =
      l.Control("ComboBox1", WinControlKind::kCombo, Box(10, 15, 375, 22), "", Font("Tahoma", 12));
  combo.hint = t::kComboBox1Hint;
  w->Add(std::move(combo));

  WinControlDesc adapter = l.Control("SpeedButton5", WinControlKind::kButton, Box(417, 12, 91, 27),
                                     t::kSpeedButton5Caption, window_font);
  adapter.picture = "REFRESH";
  adapter.picture_size = 24;
  adapter.hint = t::kSpeedButton5Hint;
  w->Add(std::move(adapter));

  l.Label("Label3", 8, 56, t::kLabel3, bold12);
  l.Edit("Edit1", Box(97, 54, 34, 21), t::kEdit1, window_font, t::kEdit1Hint);
  l.Label("Label2", 144, 56, t::kLabel2, bold12);
  l.Edit("Edit2", Box(170, 54, 34, 21), t::kEdit2, window_font, t::kEdit2Hint);

  WinControlDesc scan =
      l.Control("SpeedButton25", WinControlKind::kButton, Box(453, 62, 32, 32), "", window_font);
  scan.picture = "SCAN";
  scan.picture_size = 32;
  scan.hint = t::kSpeedButton25Hint;
  w->Add(std::move(scan));

  l.Label("Label1", 8, 85, t::kLabel1, bold12);

  WinControlDesc grid = l.Control("StringGrid1", WinControlKind::kGrid, Box(8, 111, 507, 258), "",
                                  Font("Cambria", 12));
  grid.hint = t::kStringGrid1Hint;
  grid.columns = {100, 167, 163, 51};
  grid.row_height = 18;
  w->Add(std::move(grid));

  w->Add(l.Control("Memo1", WinControlKind::kMemo, Box(0, 270, 458, 110), "", window_font));

  // "Target Link" sits beside Label1, above the grid's right end, where it can be seen.
  w->Add(l.Control("SpeedButton15", WinControlKind::kButton, Box(362, 88, 89, 19),
                   t::kSpeedButton15Caption, window_font));

  // Status bars keep the system's face colour over the white window.
  for (const auto& [name, y] : {std::pair{"StatusBar1", 367}, std::pair{"StatusBar2", 387}}) {
    WinControlDesc bar =
        l.Control(name, WinControlKind::kStatusBar, Box(0, y, 521, 20), "", window_font);
    bar.panels = {250, 50};
    w->Add(std::move(bar));
  }
  w->Finish();
  // The grid has 33 rows until the logic sets its own count.
  w->SetRowCount("StringGrid1", 33);
  return w;
}

std::unique_ptr<WinWindow> BuildForm1(HWND owner) {
  namespace t = form1_texts;
  auto w = std::make_unique<WinWindow>(WinWindow::Style{
      t::kCaption, kForm1ClientWidth, kForm1ClientHeight, false, owner, Rgb{255, 255, 255}});
  const Layout l(*w);
  const WinFont window_font = Font("Tahoma", 11);
  const WinFont group_font = Font("Tahoma", 13, true);
  const WinFont label13 = Font("Tahoma", 13);
  const WinFont edit_bold12 = Font("Tahoma", 12, true);
  auto apply = [](const Layout& at, const char* name, int x, int y) {
    at.Picture(name, Box(x, y, 24, 24), "APPLY", nullptr);
  };

  // Status.
  l.Group("GroupBox3", Box(0, 0, 693, 74), t::kGroupBox3, group_font);
  const Layout status = l.Inside(0, 0);
  {
    WinControlDesc s = status.Control("Label4", WinControlKind::kLabel, Box(9, 18, 264, 24),
                                      t::kLabel4, Font("Calibri", 19, true));
    s.text_color = kRed;
    w->Add(std::move(s));
    s = status.Control("Label5", WinControlKind::kLabel, Box(9, 40, 263, 21), t::kLabel5,
                       Font("Calibri", 16, true));
    s.text_color = kNavy;
    w->Add(std::move(s));
  }
  status.Label("Label15", 610, 50, t::kLabel15, window_font);
  status.Picture("Image3", Box(651, 18, 24, 24), "FIND_ME", t::kImage3Hint);

  // Access point.
  l.Group("GroupBox1", Box(0, 65, 348, 125), t::kGroupBox1, group_font);
  const Layout ap = l.Inside(0, 65);
  ap.Label("Label1", 16, 24, t::kLabel1, label13);
  ap.Label("Label3", 16, 55, t::kLabel3, label13);
  ap.Label("Label2", 16, 84, t::kLabel2, label13);
  ap.Edit("Edit1", Box(95, 22, 242, 22), "", edit_bold12);
  ap.Radio("RadioButton1", Box(95, 54, 65, 17), t::kRadioButton1, window_font, true, 1);
  ap.Radio("RadioButton2", Box(178, 54, 97, 17), t::kRadioButton2, window_font, false, 1);
  ap.Edit("Edit2", Box(95, 81, 175, 22), "", edit_bold12, nullptr, true);
  apply(ap, "Image5", 313, 79);

  // Station.
  l.Group("GroupBox2", Box(346, 65, 347, 248), t::kGroupBox2, group_font);
  const Layout station = l.Inside(346, 65);
  station.Label("Label6", 16, 24, t::kLabel6, window_font);
  station.Label("Label7", 16, 53, t::kLabel7, window_font);
  station.Label("Label8", 16, 84, t::kLabel8, window_font);
  station.Edit("Edit3", Box(95, 21, 242, 22), t::kEdit3, edit_bold12);
  station.Radio("RadioButton3", Box(95, 54, 65, 17), t::kRadioButton3, window_font, false, 2);
  station.Radio("RadioButton4", Box(178, 54, 65, 17), t::kRadioButton4, window_font, false, 2);
  station.Radio("RadioButton5", Box(257, 54, 85, 17), t::kRadioButton5, window_font, true, 2);
  station.Edit("Edit4", Box(95, 81, 175, 22), "", edit_bold12, nullptr, true);
  apply(station, "Image6", 313, 77);
  {
    WinControlDesc s = station.Control("CheckBox1", WinControlKind::kCheck, Box(16, 119, 81, 17),
                                       t::kCheckBox1, window_font);
    s.hint = t::kCheckBox1Hint;
    w->Add(std::move(s));
  }
  {
    WinControlDesc s =
        station.Control("Panel1", WinControlKind::kPanel, Box(2, 139, 340, 104), "", window_font);
    s.background = kPanelGrey;
    w->Add(std::move(s));
  }
  const Layout panel = station.Inside(2, 139, kPanelGrey);
  panel.Label("Label12", 23, 15, t::kLabel12, window_font);
  panel.Label("Label13", 23, 45, t::kLabel13, window_font);
  panel.Label("Label14", 23, 74, t::kLabel14, window_font);
  panel.Edit("Edit8", Box(90, 12, 175, 24), "", Font("Tahoma", 13, true), t::kEdit8Hint);
  panel.Edit("Edit9", Box(90, 43, 175, 22), t::kEdit9, window_font, t::kEdit9Hint, false, false);
  panel.Edit("Edit10", Box(90, 72, 175, 22), "", window_font, t::kEdit10Hint, false, false);
  apply(panel, "Image2", 303, 41);

  // Wi-Fi mode.
  l.Group("GroupBox5", Box(345, 309, 348, 49), t::kGroupBox5, Font("Tahoma", 12, true));
  const Layout mode = l.Inside(345, 309);
  mode.Radio("RadioButton6", Box(95, 20, 50, 17), t::kRadioButton6, window_font, false, 3);
  mode.Radio("RadioButton7", Box(178, 20, 68, 17), t::kRadioButton7, window_font, true, 3);
  apply(mode, "Image7", 313, 15);

  // Web login key.
  l.Group("GroupBox4", Box(0, 187, 348, 60), t::kGroupBox4, group_font);
  const Layout web = l.Inside(0, 187);
  web.Label("Label9", 14, 25, t::kLabel9, window_font);
  web.Edit("Edit6", Box(95, 24, 175, 22), "", window_font, nullptr, true);
  apply(web, "Image8", 313, 22);

  // Modbus port.
  l.Group("GroupBox7", Box(0, 234, 347, 59), t::kGroupBox7, group_font);
  const Layout modbus = l.Inside(0, 234);
  modbus.Label("Label11", 16, 26, t::kLabel11, window_font);
  modbus.Edit("Edit7", Box(95, 24, 98, 22), "", window_font);
  apply(modbus, "Image1", 313, 21);

  // Location string.
  l.Group("GroupBox6", Box(0, 290, 347, 68), t::kGroupBox6, group_font);
  const Layout location = l.Inside(0, 290);
  location.Label("Label10", 16, 26, t::kLabel10, window_font);
  location.Edit("Edit5", Box(95, 24, 202, 22), "", window_font);
  apply(location, "Image9", 313, 21);

  w->Add(l.Control("Memo1", WinControlKind::kMemo, Box(0, 299, 694, 70), "", window_font));

  l.Picture("Image10", Box(32, 380, 178, 29), "RESET_DEFAULT", nullptr);
  l.Picture("Image4", Box(258, 380, 178, 29), "UPDATE_FW", nullptr);
  l.Picture("Image11", Box(483, 380, 178, 29), "REBOOT", t::kImage11Hint);

  // Kept at the bottom edge, above the status bars.
  w->Add(l.Control("CGauge1", WinControlKind::kGauge, Box(0, 423 - 9, kForm1ClientWidth, 9), "",
                   Font("Tahoma", 8)));
  for (const auto& [name, y] : {std::pair{"StatusBar1", 423}, std::pair{"StatusBar2", 442}}) {
    WinControlDesc bar =
        l.Control(name, WinControlKind::kStatusBar, Box(0, y, 694, 19), "", window_font);
    bar.panels = {220, 200};
    w->Add(std::move(bar));
  }
  w->Finish();
  return w;
}

}  // namespace kvr
