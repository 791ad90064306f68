#pragma once
// The setup page's layout: every control's place and font, the status bars' panels and the
// colours the page is drawn in. Places inside a group or panel are relative to it. Listed in
// creation order (but for the gauge, which is placed from the status bars and made before them):
// a later control lies over an earlier one where they overlap, as the groups do each other's
// frames. Texts are in desktop/form1_texts.h.

#include <array>

#include "desktop/layout.h"
#include "runtime/form_view.h"

namespace kvr::form1_layout {

using layout::Font;
using layout::Place;
using layout::Point;

inline constexpr int kClientWidth = 694;
inline constexpr int kClientHeight = 461;
inline constexpr Rgb kBackground{255, 255, 255};
// The page's font, and that of every control not given one of its own.
inline constexpr Font kWindowFont{"Tahoma", 11, false};
// Every group's caption but GroupBox5's.
inline constexpr Font kGroupFont{"Tahoma", 13, true};
// Edit1 .. Edit4.
inline constexpr Font kSsidEditFont{"Tahoma", 12, true};
// The pictures that apply one setting: Image1, Image2 and Image5 .. Image9.
inline constexpr int kApplySize = 24;
// The row of actions at the bottom: Image10, Image4, Image11.
inline constexpr int kActionWidth = 178;
inline constexpr int kActionHeight = 29;

// Status.
inline constexpr Place kGroupBox3{0, 0, 693, 74};
inline constexpr Place kLabel4{9, 18, 264, 24};
inline constexpr Font kLabel4Font{"Calibri", 19, true};
inline constexpr Rgb kLabel4Color = kRed;
inline constexpr Place kLabel5{9, 40, 263, 21};
inline constexpr Font kLabel5Font{"Calibri", 16, true};
inline constexpr Rgb kLabel5Color = kNavy;
inline constexpr Point kLabel15{610, 50};
inline constexpr Place kImage3{651, 18, 24, 24};

// Access point.
inline constexpr Place kGroupBox1{0, 65, 348, 125};
// Label1, Label3 and Label2.
inline constexpr Font kApLabelFont{"Tahoma", 13, false};
inline constexpr Point kLabel1{16, 24};
inline constexpr Point kLabel3{16, 55};
inline constexpr Point kLabel2{16, 84};
inline constexpr Place kEdit1{95, 22, 242, 22};
inline constexpr Place kRadioButton1{95, 54, 65, 17};
inline constexpr Place kRadioButton2{178, 54, 97, 17};
inline constexpr Place kEdit2{95, 81, 175, 22};
inline constexpr Place kImage5{313, 79, kApplySize, kApplySize};

// Station.
inline constexpr Place kGroupBox2{346, 65, 347, 248};
inline constexpr Point kLabel6{16, 24};
inline constexpr Point kLabel7{16, 53};
inline constexpr Point kLabel8{16, 84};
inline constexpr Place kEdit3{95, 21, 242, 22};
inline constexpr Place kRadioButton3{95, 54, 65, 17};
inline constexpr Place kRadioButton4{178, 54, 65, 17};
inline constexpr Place kRadioButton5{257, 54, 85, 17};
inline constexpr Place kEdit4{95, 81, 175, 22};
inline constexpr Place kImage6{313, 77, kApplySize, kApplySize};
inline constexpr Place kCheckBox1{16, 119, 81, 17};

// The station's static address, inside GroupBox2.
inline constexpr Place kPanel1{2, 139, 340, 104};
inline constexpr Rgb kPanel1Background{227, 227, 227};  // light 3-D grey
inline constexpr Point kLabel12{23, 15};
inline constexpr Point kLabel13{23, 45};
inline constexpr Point kLabel14{23, 74};
inline constexpr Place kEdit8{90, 12, 175, 24};
inline constexpr Font kEdit8Font{"Tahoma", 13, true};
inline constexpr Place kEdit9{90, 43, 175, 22};
inline constexpr Place kEdit10{90, 72, 175, 22};
inline constexpr Place kImage2{303, 41, kApplySize, kApplySize};

// Wi-Fi mode.
inline constexpr Place kGroupBox5{345, 309, 348, 49};
inline constexpr Font kGroupBox5Font{"Tahoma", 12, true};
inline constexpr Place kRadioButton6{95, 20, 50, 17};
inline constexpr Place kRadioButton7{178, 20, 68, 17};
inline constexpr Place kImage7{313, 15, kApplySize, kApplySize};

// Web login key.
inline constexpr Place kGroupBox4{0, 187, 348, 60};
inline constexpr Point kLabel9{14, 25};
inline constexpr Place kEdit6{95, 24, 175, 22};
inline constexpr Place kImage8{313, 22, kApplySize, kApplySize};

// Modbus port.
inline constexpr Place kGroupBox7{0, 234, 347, 59};
inline constexpr Point kLabel11{16, 26};
inline constexpr Place kEdit7{95, 24, 98, 22};
inline constexpr Place kImage1{313, 21, kApplySize, kApplySize};

// Location string.
inline constexpr Place kGroupBox6{0, 290, 347, 68};
inline constexpr Point kLabel10{16, 26};
inline constexpr Place kEdit5{95, 24, 202, 22};
inline constexpr Place kImage9{313, 21, kApplySize, kApplySize};

// The debug log, never shown.
inline constexpr Place kMemo1{0, 299, 694, 70};

inline constexpr Place kImage10{32, 380, kActionWidth, kActionHeight};
inline constexpr Place kImage4{258, 380, kActionWidth, kActionHeight};
inline constexpr Place kImage11{483, 380, kActionWidth, kActionHeight};

inline constexpr Place kStatusBar1{0, 423, kClientWidth, 19};
inline constexpr Place kStatusBar2{0, 442, kClientWidth, 19};
// Both bars' panels; the last reaches the right edge.
inline constexpr std::array<int, 2> kStatusBarPanels{220, 200};

// The progress gauge is kept at the bottom edge, right above the status bars, across the page.
inline constexpr int kCGauge1Height = 9;
inline constexpr Place kCGauge1{0, kStatusBar1.y - kCGauge1Height, kClientWidth, kCGauge1Height};
inline constexpr Font kCGauge1Font{"Tahoma", 8, false};

}  // namespace kvr::form1_layout
