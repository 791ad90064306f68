#pragma once
// Program-wide set-up of the toolkit for the two windows.

#include <QApplication>

namespace kvr {

// The QApplication of the desktop program. A failure that escapes an event handler (a timer tick
// included) is shown in the standard error box and the program goes on.
class ShellApplication : public QApplication {
 public:
  ShellApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Pictures, fonts, style, program name and icon. Call once, after the QApplication exists and
// before the windows are built.
void InitShell();

}  // namespace kvr
