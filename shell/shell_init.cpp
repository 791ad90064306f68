#include "shell/shell_init.h"

#include <QIcon>
#include <QStyleFactory>
#include <exception>

#include "shell/dialogs_qt.h"
#include "shell/fonts.h"

// Resources of a static library must be registered by name from outside any namespace.
static void InitShellResources() {
  Q_INIT_RESOURCE(shell);
}

namespace kvr {

ShellApplication::ShellApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ShellApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowStandardError(activeWindow(), QString::fromUtf8(e.what()));
  } catch (...) {
    ShowStandardError(activeWindow(), QString());
  }
  return false;
}

void InitShell() {
  InitShellResources();
  LoadWindowFonts();
  // One look on every desktop, close to the flat controls of the layouts.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  QApplication::setApplicationName("kvr-ip-scanner");
  // The task bar and the desktop entry name the program; a display name set here would also be
  // appended to every window title, which must read exactly as the captions.
  QGuiApplication::setDesktopFileName("kvr-ip-scanner");
  QApplication::setWindowIcon(QIcon(":/kvr/app_icon.svg"));
}

}  // namespace kvr
