#pragma once
// The scanner window's layout: every control's place and font, the grid's columns and rows and
// the status bars' panels. Listed in creation order: a later control lies over an earlier one
// where they overlap. Texts are in desktop/form3_texts.h.

#include <array>

#include "desktop/layout.h"
#include "runtime/form_view.h"

namespace kvr::form3_layout {

using layout::Font;
using layout::Place;
using layout::Point;

inline constexpr int kClientWidth = 521;
inline constexpr int kClientHeight = 407;
inline constexpr Rgb kBackground{255, 255, 255};
// The window's font, and that of every control not given one of its own.
inline constexpr Font kWindowFont{"Tahoma", 11, false};
// Label1, Label2 and Label3.
inline constexpr Font kLabelFont{"Tahoma", 12, true};

// Under the combo box where they overlap.
inline constexpr Point kLabel4{214, 1};
inline constexpr Font kLabel4Font{"Tahoma", 21, true};
inline constexpr Rgb kLabel4Color = kRed;

inline constexpr Place kComboBox1{10, 15, 375, 22};
inline constexpr Font kComboBox1Font{"Tahoma", 12, false};

inline constexpr Place kSpeedButton5{417, 12, 91, 27};
inline constexpr int kSpeedButton5PictureSize = 24;

inline constexpr Point kLabel3{8, 56};
inline constexpr Place kEdit1{97, 54, 34, 21};
inline constexpr Point kLabel2{144, 56};
inline constexpr Place kEdit2{170, 54, 34, 21};

inline constexpr Place kSpeedButton25{453, 62, 32, 32};
inline constexpr int kSpeedButton25PictureSize = 32;

inline constexpr Point kLabel1{8, 85};

inline constexpr Place kStringGrid1{8, 111, 507, 258};
inline constexpr Font kStringGrid1Font{"Cambria", 12, false};
inline constexpr std::array<int, 4> kStringGrid1Columns{100, 167, 163, 51};
inline constexpr int kStringGrid1RowHeight = 18;
// Row 0 is the header; with 32 device rows below it until the logic sets its own count.
inline constexpr int kStringGrid1FixedRows = 1;
inline constexpr int kStringGrid1Rows = 33;

// The debug log, never shown.
inline constexpr Place kMemo1{0, 270, 458, 110};

// "Target Link" is stored behind the status bars; it sits beside Label1 instead, above the grid's
// right end, where it can be seen and clicked.
inline constexpr Place kSpeedButton15{362, 88, 89, 19};

inline constexpr Place kStatusBar1{0, 367, kClientWidth, 20};
inline constexpr Place kStatusBar2{0, 387, kClientWidth, 20};
// Both bars' panels; the last reaches the right edge.
inline constexpr std::array<int, 2> kStatusBarPanels{250, 50};

}  // namespace kvr::form3_layout
