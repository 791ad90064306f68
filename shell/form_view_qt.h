/*
 * Offers one window's live widgets to code that knows them only by name. An instance holds nothing
 * but the window pointer, so there is no copy of the widgets' state to keep in step with the
 * screen.
 */
#pragma once
// The logic's view of a window, over the window's widgets found by objectName.

#include <QWidget>

#include "runtime/form_view.h"

namespace kvr {

// Several instances may serve the same window, since all state lives in the widgets.
class FormViewQt : public FormView {
 public:
  // The window must not be null, because lookups use it unchecked, and it has to outlive this
  // object.
  explicit FormViewQt(QWidget* window) : window_(window) {}

  std::string Text(std::string_view control) const override;
  void SetText(std::string_view control, std::string_view text) override;
  void SetFontColor(std::string_view control, Rgb color) override;
  Rgb FontColor(std::string_view control) const override;
  bool Checked(std::string_view control) const override;
  void SetChecked(std::string_view control, bool checked) override;
  bool Enabled(std::string_view control) const override;
  void SetEnabled(std::string_view control, bool enabled) override;

  std::string PanelText(std::string_view bar, int panel) const override;
  void SetPanelText(std::string_view bar, int panel, std::string_view text) override;
  void SetSimpleText(std::string_view bar, std::string_view text) override;

  void SetItems(std::string_view combo, const std::vector<std::string>& items) override;
  std::vector<std::string> Items(std::string_view combo) const override;
  // Gives -1 when the text shown is not that of an item.
  int ItemIndex(std::string_view combo) const override;

  int RowCount(std::string_view grid) const override;
  void SetRowCount(std::string_view grid, int rows) override;
  // Cells are addressed column first, the reverse of Qt's own order.
  std::string Cell(std::string_view grid, int col, int row) const override;
  void SetCell(std::string_view grid, int col, int row, std::string_view text) override;
  int CurrentCol(std::string_view grid) const override;
  int CurrentRow(std::string_view grid) const override;
  // Positions outside the grid and row 0 are ignored.
  void SetCurrentCell(std::string_view grid, int col, int row) override;

  void SetGaugeMax(std::string_view gauge, int64_t max) override;
  void SetGaugePos(std::string_view gauge, int64_t pos) override;
  void SetGaugeColor(std::string_view gauge, Rgb color) override;

  void Repaint() override;

 private:
  // The control of that name, or null (with a warning: the logic asked for a control the window
  // does not have).
  QWidget* Find(std::string_view name) const;
  // Defined in the .cpp file, so it can be instantiated only there.
  template <typename W>
  W* FindAs(std::string_view name) const;

  // Not owned.
  QWidget* window_;
};

}  // namespace kvr
