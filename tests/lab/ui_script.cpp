/*
 * Plays a list of steps against live Qt widgets from a 10 ms timer, with the look-up and input
 * helpers that steps use. Run waits in qWaitFor while each Tick records a new message box, checks
 * for failures, then takes the next ready step or, after a failure, closes one modal window. An
 * action is posted rather than called, so it may sit in a nested event loop while later ticks go
 * on. next_, action_posted_ and running_actions_ keep track of that overlap, and done_ ends Run.
 */
#include "tests/lab/ui_script.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <cstdio>

namespace kvr::lab {
namespace {

// A window with nested loops still open when the steps ran out is given this long to close.
constexpr int kUnwindGraceMs = 15000;

}  // namespace

UiScript::UiScript(std::string name) : name_(std::move(name)) {
  timer_.setInterval(10);
  // timer_ is also the context object, so the connection holding `this` goes away with the timer.
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Tick(); });
}

void UiScript::Step(std::string what, std::function<bool()> ready, std::function<void()> act,
                    int timeout_ms) {
  steps_.push_back({std::move(what), std::move(ready), std::move(act), timeout_ms});
}

void UiScript::Do(std::string what, std::function<void()> act, int timeout_ms) {
  Step(
      std::move(what), [] { return true; }, std::move(act), timeout_ms);
}

double UiScript::Seconds() const {
  return clock_.isValid() ? static_cast<double>(clock_.elapsed()) / 1000.0 : 0.0;
}

void UiScript::Note(const std::string& text) const {
  std::printf("[%s %7.2f s] %s\n", name_.c_str(), Seconds(), text.c_str());
  std::fflush(stdout);
}

bool UiScript::Run(int total_timeout_ms) {
  clock_.start();
  step_clock_.start();
  timer_.start();
  const bool finished = QTest::qWaitFor([this] { return done_; }, total_timeout_ms);
  timer_.stop();
  if (!finished) {
    ADD_FAILURE() << name_ << ": the script did not finish within " << total_timeout_ms << " ms";
    return false;
  }
  Note(failed_ ? "stopped" : "done");
  return !failed_ && !::testing::Test::HasFailure();
}

void UiScript::Fail(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  ADD_FAILURE() << name_ << ": " << why;
  Note("FAILED: " + why);
}

void UiScript::Unwind() {
  // One window per tick: returning lets the closed window's nested loop exit before the next one
  // is looked at.
  if (QWidget* modal = QApplication::activeModalWidget()) {
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->done(QDialog::Rejected);
    } else {
      modal->close();
    }
    return;
  }
  // An action posted before the failure still runs and may open another window, so done_ waits
  // until none is posted or running.
  if (running_actions_ == 0 && !action_posted_) done_ = true;
}

void UiScript::WatchBoxes() {
  QMessageBox* box = CurrentBox();
  if (box == nullptr) return;
  // QPointer turns null when its box is deleted, so a new box at the same address still counts as
  // new.
  for (const auto& seen : seen_boxes_) {
    if (seen == box) return;
  }
  seen_boxes_.emplace_back(box);
  box_titles_.push_back(box->windowTitle().toStdString());
  // Only the first line: later lines of a confirmation can carry a key.
  const QString first_line = box->text().section('\n', 0, 0);
  Note("box \"" + box->windowTitle().toStdString() + "\" opens: " + first_line.toStdString());
}

void UiScript::Tick() {
  if (done_) return;
  WatchBoxes();
  // An ASSERT in a helper such as Click leaves only that helper, not the action; this check is
  // what stops the script.
  if (!failed_ && ::testing::Test::HasFailure()) Fail("a check failed");
  if (failed_) {
    Unwind();
    return;
  }
  // Until the posted action has started, the next step's condition would be judged on the state
  // before it.
  if (action_posted_) return;
  if (next_ == steps_.size()) {
    // The last action may still be inside a modal window's loop; the grace time counts from when
    // that last step was taken.
    if (running_actions_ == 0) {
      done_ = true;
    } else if (step_clock_.elapsed() > kUnwindGraceMs) {
      Fail("windows are still open after the last step");
    }
    return;
  }
  const StepDef& step = steps_[next_];
  if (!step.ready()) {
    // The clock restarted before the previous action ran, so that action's time counts too.
    // Readiness is tested first, so a late but ready step still passes.
    if (step_clock_.elapsed() > step.timeout_ms) {
      Fail("waited " + std::to_string(step.timeout_ms) + " ms for: " + step.what);
    }
    return;
  }
  Note(step.what);
  ++next_;
  step_clock_.restart();
  if (!step.act) return;
  action_posted_ = true;
  // Calling act here would hold this Tick on the stack until any modal window it opens has closed.
  // The copy of act stays valid even if an action adds steps and steps_ reallocates.
  QTimer::singleShot(0, &timer_, [this, act = step.act] {
    action_posted_ = false;
    // A count, not a flag: a box opened by one action over a dialog opened by another makes it 2.
    ++running_actions_;
    act();
    --running_actions_;
  });
}

QMessageBox* CurrentBox() {
  return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

QMessageBox* BoxTitled(const QString& title) {
  QMessageBox* box = CurrentBox();
  return box != nullptr && box->isVisible() && box->windowTitle() == title ? box : nullptr;
}

QFileDialog* CurrentFileDialog() {
  auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  return dialog != nullptr && dialog->isVisible() ? dialog : nullptr;
}

void Click(QAbstractButton* button) {
  ASSERT_NE(button, nullptr);
  // Check boxes and radio buttons take a click on their indicator; other buttons anywhere.
  QPoint at = button->rect().center();
  if (qobject_cast<QCheckBox*>(button) != nullptr ||
      qobject_cast<QRadioButton*>(button) != nullptr) {
    at = QPoint(6, button->height() / 2);
  }
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at);
}

void TypeText(QLineEdit* edit, const QString& text) {
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  edit->selectAll();
  // Delete clears the old text even when `text` is empty and no key would replace the selection.
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

void DoubleClickCell(QTableWidget* grid, int row, int column) {
  ASSERT_NE(grid, nullptr);
  // visualRect answers in viewport coordinates, so the double click goes to the viewport and not
  // to the grid.
  const QRect cell = grid->visualRect(grid->model()->index(row, column));
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
}

void AnswerBox(QMessageBox* box, QMessageBox::StandardButton button) {
  ASSERT_NE(box, nullptr);
  QAbstractButton* b = box->button(button);
  ASSERT_NE(b, nullptr) << "the box \"" << box->windowTitle().toStdString()
                        << "\" has no such button";
  Click(b);
}

void ChooseFile(QFileDialog* dialog, const QString& path) {
  ASSERT_NE(dialog, nullptr);
  // Qt's own dialog has this child; without it the path is selected directly. accept is protected
  // in QFileDialog, hence the call by name.
  if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) {
    TypeText(name, path);
    QTest::keyClick(name, Qt::Key_Return);
    return;
  }
  dialog->selectFile(path);
  QMetaObject::invokeMethod(dialog, "accept");
}

}  // namespace kvr::lab
