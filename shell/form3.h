#pragma once
// The scanner window "Form3": adapter choice, scan range, device list. Built in code; every control
// carries its layout name as objectName.

#include <QWidget>
#include <functional>

#include "desktop/form3_layout.h"

class QComboBox;
class QPlainTextEdit;
class QToolButton;

namespace kvr {

class GridCellDelegate;
class TextGrid;

class Form3 : public QWidget {
 public:
  static constexpr int kClientWidth = form3_layout::kClientWidth;
  static constexpr int kClientHeight = form3_layout::kClientHeight;
  // Where "Target Link" sits: beside Label1, not behind the status bars.
  static constexpr int kTargetLinkX = form3_layout::kSpeedButton15.x;
  static constexpr int kTargetLinkY = form3_layout::kSpeedButton15.y;

  explicit Form3(QWidget* parent = nullptr);

  // Runs each time the window becomes the active window.
  void SetActivateHandler(std::function<void()> handler) { on_activate_ = std::move(handler); }

  QComboBox* ComboBox1() const { return combo_box1_; }
  QToolButton* SpeedButton5() const { return speed_button5_; }
  QToolButton* SpeedButton25() const { return speed_button25_; }
  QToolButton* SpeedButton15() const { return speed_button15_; }
  TextGrid* StringGrid1() const { return string_grid1_; }
  GridCellDelegate* StringGrid1Painter() const { return grid_delegate_; }
  QPlainTextEdit* Memo1() const { return memo1_; }

 protected:
  bool event(QEvent* event) override;

 private:
  QComboBox* combo_box1_ = nullptr;
  QToolButton* speed_button5_ = nullptr;
  QToolButton* speed_button25_ = nullptr;
  QToolButton* speed_button15_ = nullptr;
  TextGrid* string_grid1_ = nullptr;
  GridCellDelegate* grid_delegate_ = nullptr;
  QPlainTextEdit* memo1_ = nullptr;
  std::function<void()> on_activate_;
};

}  // namespace kvr
