/*
 * Stores a form's state in memory, so form logic can run and be checked without a real window.
 * Setters write into maps keyed by control name, and the getters read the same maps through one
 * lookup helper that gives a default value for a name never set. Panels and grid cells share that
 * scheme with composite keys. The current cell, gauge values and repaint count are single public
 * fields, shared by all grids or gauges whatever name is passed. Radio groups must be registered
 * before the checks they are meant to influence.
 */
#pragma once
// A window made of named values: what the logic wrote is read back by name.

#include <map>
#include <string>
#include <utility>

#include "runtime/form_view.h"

namespace kvr::testing {

class FakeFormView : public FormView {
 public:
  std::string Text(std::string_view c) const override { return Get(texts_, c); }
  void SetText(std::string_view c, std::string_view t) override { texts_[std::string(c)] = t; }
  void SetFontColor(std::string_view c, Rgb color) override { colors_[std::string(c)] = color; }
  Rgb FontColor(std::string_view c) const override { return Get(colors_, c); }
  bool Checked(std::string_view c) const override { return Get(checked_, c); }
  // Checking a name clears the other members of every group that contains it; unchecking returns
  // early, so a group can end up with nothing checked.
  void SetChecked(std::string_view c, bool v) override {
    checked_[std::string(c)] = v;
    if (!v) return;
    // Radio buttons of one group exclude each other.
    for (const auto& group : radio_groups_) {
      bool in_group = false;
      for (const auto& name : group) in_group |= (name == c);
      if (!in_group) continue;
      for (const auto& name : group) {
        if (name != c) checked_[name] = false;
      }
    }
  }
  // Unlike the other lookups, a control never set counts as enabled, so Get's default of false
  // would not do here.
  bool Enabled(std::string_view c) const override {
    auto it = enabled_.find(std::string(c));
    return it == enabled_.end() ? true : it->second;
  }
  void SetEnabled(std::string_view c, bool v) override { enabled_[std::string(c)] = v; }

  std::string PanelText(std::string_view bar, int panel) const override {
    return Get(panels_, Key(bar, panel));
  }
  void SetPanelText(std::string_view bar, int panel, std::string_view t) override {
    panels_[Key(bar, panel)] = t;
  }
  void SetSimpleText(std::string_view bar, std::string_view t) override {
    simple_[std::string(bar)] = t;
  }
  std::string SimpleText(std::string_view bar) const { return Get(simple_, bar); }

  void SetItems(std::string_view combo, const std::vector<std::string>& items) override {
    items_[std::string(combo)] = items;
  }
  std::vector<std::string> Items(std::string_view combo) const override {
    return Get(items_, combo);
  }
  // Derived from the combo's text on each call, not stored: with items A, B, B and text B it gives
  // 1, the first match. Text that matches no item gives -1.
  int ItemIndex(std::string_view combo) const override {
    auto items = Items(combo);
    auto text = Text(combo);
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i] == text) return static_cast<int>(i);
    }
    return -1;
  }

  int RowCount(std::string_view g) const override {
    auto it = rows_.find(std::string(g));
    return it == rows_.end() ? 33 : it->second;
  }
  // Changes only the reported count; cells already written beyond it stay readable.
  void SetRowCount(std::string_view g, int rows) override { rows_[std::string(g)] = rows; }
  std::string Cell(std::string_view g, int c, int r) const override {
    return Get(cells_, CellKey(g, c, r));
  }
  void SetCell(std::string_view g, int c, int r, std::string_view t) override {
    cells_[CellKey(g, c, r)] = t;
  }
  int CurrentCol(std::string_view) const override { return current_col; }
  int CurrentRow(std::string_view) const override { return current_row; }
  void SetCurrentCell(std::string_view, int c, int r) override {
    current_col = c;
    current_row = r;
  }

  void SetGaugeMax(std::string_view, int64_t max) override { gauge_max = max; }
  void SetGaugePos(std::string_view, int64_t pos) override {
    gauge_pos = pos;
    gauge_positions.push_back(pos);
  }
  void SetGaugeColor(std::string_view, Rgb color) override { gauge_color = color; }
  void Repaint() override { ++repaints; }

  // Not retroactive: names already checked stay so until a later SetChecked(name, true).
  void AddRadioGroup(std::vector<std::string> names) { radio_groups_.push_back(std::move(names)); }

  int current_col = 0;
  int current_row = 1;
  int64_t gauge_max = 0;
  int64_t gauge_pos = 0;
  // Every position in call order, so a test can check the progression and not just the last value.
  std::vector<int64_t> gauge_positions;
  Rgb gauge_color{};
  int repaints = 0;

 private:
  // Uses find because operator[] would insert missing names and cannot be called on a const map.
  template <typename M>
  static typename M::mapped_type Get(const M& m, std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? typename M::mapped_type{} : it->second;
  }
  static std::string Key(std::string_view bar, int panel) {
    return std::string(bar) + "#" + std::to_string(panel);
  }
  // The comma keeps cells apart: column 1, row 12 ends in "1,12" and column 11, row 2 in "11,2";
  // without it both would be "112".
  static std::string CellKey(std::string_view g, int c, int r) {
    return std::string(g) + "#" + std::to_string(c) + "," + std::to_string(r);
  }
  std::map<std::string, std::string> texts_;
  std::map<std::string, Rgb> colors_;
  std::map<std::string, bool> checked_;
  std::map<std::string, bool> enabled_;
  std::map<std::string, std::string> panels_;
  std::map<std::string, std::string> simple_;
  std::map<std::string, std::vector<std::string>> items_;
  std::map<std::string, int> rows_;
  std::map<std::string, std::string> cells_;
  std::vector<std::vector<std::string>> radio_groups_;
};

}  // namespace kvr::testing
