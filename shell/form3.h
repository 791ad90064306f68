#pragma once
// The scanner window "Form3": adapter choice, scan range, device list. Built in code; every control
// carries its layout name as objectName.

#include <QWidget>
#include <functional>

class QComboBox;
class QPlainTextEdit;
class QToolButton;

namespace kvr {

class GridCellDelegate;
class TextGrid;

class Form3 : public QWidget {
 public:
  static constexpr int kClientWidth = 521;
  static constexpr int kClientHeight = 407;
  // "Target Link" is stored behind the status bars; it sits beside Label1 instead, above the grid's
  // right end, where it can be seen and clicked.
  static constexpr int kTargetLinkX = 362;
  static constexpr int kTargetLinkY = 88;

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
