#pragma once
// The logic's view of a window: its controls addressed by their names ("Label4", "StatusBar2",
// "StringGrid1"). The Qt windows implement it over widgets with those object names; tests fake it.
// Texts are UTF-8 and always shown as plain text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvr {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kTeal{0, 128, 128};
inline constexpr Rgb kPurple{128, 0, 255};
inline constexpr Rgb kNavy{0, 0, 128};
inline constexpr Rgb kRssiPink{255, 64, 129};

class FormView {
 public:
  virtual ~FormView() = default;
  // Caption of a label, check box or radio button; text of an edit or combo box.
  virtual std::string Text(std::string_view control) const = 0;
  virtual void SetText(std::string_view control, std::string_view text) = 0;
  virtual void SetFontColor(std::string_view control, Rgb color) = 0;
  virtual Rgb FontColor(std::string_view control) const = 0;
  virtual bool Checked(std::string_view control) const = 0;  // radio buttons, check boxes
  virtual void SetChecked(std::string_view control, bool checked) = 0;
  virtual bool Enabled(std::string_view control) const = 0;
  virtual void SetEnabled(std::string_view control, bool enabled) = 0;

  // Status bars: panel texts and the simple text.
  virtual std::string PanelText(std::string_view bar, int panel) const = 0;
  virtual void SetPanelText(std::string_view bar, int panel, std::string_view text) = 0;
  virtual void SetSimpleText(std::string_view bar, std::string_view text) = 0;

  // Combo box items and the selected index (-1 when the text matches no chosen item).
  virtual void SetItems(std::string_view combo, const std::vector<std::string>& items) = 0;
  virtual std::vector<std::string> Items(std::string_view combo) const = 0;
  virtual int ItemIndex(std::string_view combo) const = 0;

  // Text grid.
  virtual int RowCount(std::string_view grid) const = 0;
  virtual void SetRowCount(std::string_view grid, int rows) = 0;
  virtual std::string Cell(std::string_view grid, int col, int row) const = 0;
  virtual void SetCell(std::string_view grid, int col, int row, std::string_view text) = 0;
  virtual int CurrentCol(std::string_view grid) const = 0;
  virtual int CurrentRow(std::string_view grid) const = 0;
  // Makes a cell below the header row current (a cell outside the grid changes nothing).
  virtual void SetCurrentCell(std::string_view grid, int col, int row) = 0;

  // Progress gauge.
  virtual void SetGaugeMax(std::string_view gauge, int64_t max) = 0;
  virtual void SetGaugePos(std::string_view gauge, int64_t pos) = 0;
  virtual void SetGaugeColor(std::string_view gauge, Rgb color) = 0;

  // Repaints the whole window at once (used while a transfer holds the thread).
  virtual void Repaint() = 0;
};

}  // namespace kvr
