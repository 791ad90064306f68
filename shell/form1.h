#pragma once
// The setup page "Form1": one device's identity, settings editors and actions. Built in code;
// every control carries its layout name as objectName. Shown modally.

#include <QDialog>
#include <array>
#include <functional>

#include "desktop/form1_layout.h"

class QCheckBox;
class QPlainTextEdit;

namespace kvr {

class PictureButton;

class Form1 : public QDialog {
 public:
  static constexpr int kClientWidth = form1_layout::kClientWidth;
  static constexpr int kClientHeight = form1_layout::kClientHeight;

  explicit Form1(QWidget* parent = nullptr);

  // Runs each time the page becomes the active window, also when a message box over it closes.
  void SetActivateHandler(std::function<void()> handler) { on_activate_ = std::move(handler); }

  // Image1 .. Image11.
  PictureButton* Image(int n) const;
  QCheckBox* CheckBox1() const { return check_box1_; }
  QPlainTextEdit* Memo1() const { return memo1_; }

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::array<PictureButton*, 12> images_{};
  QCheckBox* check_box1_ = nullptr;
  QPlainTextEdit* memo1_ = nullptr;
  std::function<void()> on_activate_;
};

}  // namespace kvr
