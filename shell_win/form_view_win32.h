#pragma once
// The logic's view of a Win32 window: its controls by their layout names.

#include "runtime/form_view.h"
#include "shell_win/win_window.h"

namespace kvr {

class FormViewWin32 : public FormView {
 public:
  explicit FormViewWin32(WinWindow& window) : w_(window) {}

  std::string Text(std::string_view control) const override { return w_.Text(control); }
  void SetText(std::string_view control, std::string_view text) override {
    w_.SetText(control, text);
  }
  void SetFontColor(std::string_view control, Rgb color) override {
    w_.SetTextColor(control, color);
  }
  Rgb FontColor(std::string_view control) const override { return w_.TextColor(control); }
  bool Checked(std::string_view control) const override { return w_.Checked(control); }
  void SetChecked(std::string_view control, bool checked) override {
    w_.SetChecked(control, checked);
  }
  bool Enabled(std::string_view control) const override;
  void SetEnabled(std::string_view control, bool enabled) override;

  std::string PanelText(std::string_view bar, int panel) const override {
    return w_.PanelText(bar, panel);
  }
  void SetPanelText(std::string_view bar, int panel, std::string_view text) override {
    w_.SetPanelText(bar, panel, text);
  }
  void SetSimpleText(std::string_view bar, std::string_view text) override {
    w_.SetSimpleText(bar, text);
  }

  void SetItems(std::string_view combo, const std::vector<std::string>& items) override {
    w_.SetItems(combo, items);
  }
  std::vector<std::string> Items(std::string_view combo) const override { return w_.Items(combo); }
  int ItemIndex(std::string_view combo) const override { return w_.ItemIndex(combo); }

  int RowCount(std::string_view grid) const override { return w_.RowCount(grid); }
  void SetRowCount(std::string_view grid, int rows) override { w_.SetRowCount(grid, rows); }
  std::string Cell(std::string_view grid, int col, int row) const override {
    return w_.Cell(grid, col, row);
  }
  void SetCell(std::string_view grid, int col, int row, std::string_view text) override {
    w_.SetCell(grid, col, row, text);
  }
  int CurrentCol(std::string_view grid) const override { return w_.CurrentCol(grid); }
  int CurrentRow(std::string_view grid) const override { return w_.CurrentRow(grid); }
  void SetCurrentCell(std::string_view grid, int col, int row) override {
    w_.SetCurrentCell(grid, col, row);
  }

  void SetGaugeMax(std::string_view gauge, int64_t max) override { w_.SetGaugeMax(gauge, max); }
  void SetGaugePos(std::string_view gauge, int64_t pos) override { w_.SetGaugePos(gauge, pos); }
  void SetGaugeColor(std::string_view gauge, Rgb color) override { w_.SetGaugeColor(gauge, color); }

  void Repaint() override { w_.Repaint(); }

 private:
  WinWindow& w_;
};

}  // namespace kvr
