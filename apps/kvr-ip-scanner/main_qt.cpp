// kvr-ip-scanner: the desktop program. Finds the kVR devices on the LAN and sets them up.

#include <QCommandLineParser>
#include <QGuiApplication>
#include <exception>
#include <iostream>
#include <memory>

#include "shell/application.h"
#include "shell/qt_dialogs.h"
#include "shell/shell_init.h"
#include "shell/window_log.h"

#include "kvr_version.h"

int main(int argc, char** argv) {
  QCommandLineParser options;
  options.setApplicationDescription(
      "Finds kVR I/O controllers on the local network and sets them up.");
  options.addHelpOption();
  const QCommandLineOption log_file(
      "log", "Copies both windows' debug logs to <file> (appended), for support.", "file");
  const QCommandLineOption verbose("v", "Copies both windows' debug logs to standard error.");
  const QCommandLineOption version("version", "Prints the version and exits.");
  options.addOption(log_file);
  options.addOption(verbose);
  options.addOption(version);

  // Answered before the application exists, so it needs no display (packaging, scripts, ssh).
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  options.parse(arguments);  // errors are reported below, once the application exists
  if (options.isSet(version)) {
    std::cout << "kvr-ip-scanner " << kvr::kVersion << "\n";
    return 0;
  }

  kvr::ShellApplication app(argc, argv);
  kvr::InitShell();
  // Ties the windows to the desktop entry (Wayland takes the taskbar icon from it).
  QGuiApplication::setDesktopFileName("kvr-ip-scanner");
  options.process(app);

  std::unique_ptr<kvr::LogMirror> mirror;
  if (options.isSet(log_file)) {
    mirror = std::make_unique<kvr::LogMirror>(options.value(log_file).toLocal8Bit().toStdString());
    if (!mirror->Ok()) {
      std::cerr << "kvr-ip-scanner: cannot write the log file "
                << options.value(log_file).toStdString() << "\n";
      return 2;
    }
  } else if (options.isSet(verbose)) {
    mirror = std::make_unique<kvr::LogMirror>(std::cerr);
  }

  try {
    kvr::Platform platform = kvr::ProductionPlatform();
    platform.remembers_choices = true;
    kvr::Application application(std::move(platform), mirror.get());
    application.Show();
    app.exec();
  } catch (const std::exception& e) {
    kvr::ShowStandardError(nullptr, QString::fromUtf8(e.what()));
  } catch (...) {
    kvr::ShowStandardError(nullptr, QString());
  }
  return 0;
}
