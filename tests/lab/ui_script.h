#pragma once
// Drives a running Qt program as a user would, through modal windows: a list of steps, each
// waiting for its condition and then doing its action from the event loop. Modal windows (message
// boxes, the setup page, the file dialog) run nested event loops, so no step may block: the
// script advances on a timer that keeps firing inside whichever loop is running.

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QFileDialog;
class QLineEdit;
class QTableWidget;

namespace kvr::lab {

class UiScript {
 public:
  explicit UiScript(std::string name);

  // Waits until `ready` holds (at most `timeout_ms` from the end of the step before), then runs
  // `act` from the event loop. The next step is looked at once `act` has started, even when it
  // has not returned because it opened a modal window.
  void Step(std::string what, std::function<bool()> ready, std::function<void()> act = {},
            int timeout_ms = 10000);
  void Do(std::string what, std::function<void()> act, int timeout_ms = 10000);

  // Runs the steps to the end. A step that times out or a test failure stops the script; every
  // modal window still open is then closed so that the nested loops unwind. Prints each step with
  // its time since the start. True when every step ran and nothing failed.
  bool Run(int total_timeout_ms);

  double Seconds() const;  // since Run started
  // Titles of the message boxes that have opened so far, in order.
  const std::vector<std::string>& BoxTitles() const { return box_titles_; }
  // Prints a line with the time since Run started (for the scenario's own timings).
  void Note(const std::string& text) const;

 private:
  struct StepDef {
    std::string what;
    std::function<bool()> ready;
    std::function<void()> act;
    int timeout_ms;
  };

  void Tick();
  void Fail(const std::string& why);
  void Unwind();
  void WatchBoxes();

  std::string name_;
  std::vector<StepDef> steps_;
  size_t next_ = 0;
  int running_actions_ = 0;
  bool action_posted_ = false;
  bool failed_ = false;
  bool done_ = false;
  QElapsedTimer clock_;
  QElapsedTimer step_clock_;
  QTimer timer_;
  std::vector<QPointer<QWidget>> seen_boxes_;
  std::vector<std::string> box_titles_;
};

// The message box the user is looking at, if any, and the one with a given title.
QMessageBox* CurrentBox();
QMessageBox* BoxTitled(const QString& title);
// The file dialog the user is looking at, if any.
QFileDialog* CurrentFileDialog();

// User actions.
void Click(QAbstractButton* button);
void TypeText(QLineEdit* edit, const QString& text);
void DoubleClickCell(QTableWidget* grid, int row, int column);
void AnswerBox(QMessageBox* box, QMessageBox::StandardButton button);
// Types the path into the dialog's file name field and confirms it.
void ChooseFile(QFileDialog* dialog, const QString& path);

}  // namespace kvr::lab
