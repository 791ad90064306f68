// kvr-ip-scanner: the desktop program. Finds the kVR devices on the LAN and sets them up.

#include <QGuiApplication>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/launch_options.h"
#include "shell/application.h"
#include "shell/dialogs_qt.h"
#include "shell/shell_init.h"
#include "shell/window_log.h"

#include "kvr_version.h"

namespace {

// Qt's own options (the application object takes them): how many values follow each, or -1 for
// an argument that is none of them.
int ToolkitOptionValues(const std::string& a) {
  for (const char* with_value :
       {"-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-style", "-stylesheet",
        "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-display", "-session", "-name"}) {
    if (a == with_value) return 1;
  }
  for (const char* flag : {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"}) {
    if (a == flag) return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before the application exists, so that --version, --help and a usage error need no
  // display (packaging, scripts, ssh), and the same way as on Windows.
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string a = QString::fromLocal8Bit(argv[i]).toUtf8().toStdString();
    const int values = ToolkitOptionValues(a);
    if (values >= 0) {
      i += values;
      continue;
    }
    arguments.push_back(a);
  }
  const kvr::LaunchOptions options = kvr::ParseLaunchOptions(arguments);
  if (!options.error.empty()) {
    std::cerr << kvr::LaunchErrorText(options);
    return kvr::kLaunchUsageError;
  }
  if (options.help) {
    std::cout << kvr::LaunchUsage();
    return 0;
  }
  if (options.version) {
    std::cout << "kvr-ip-scanner " << kvr::kVersion << "\n";
    return 0;
  }

  kvr::ShellApplication app(argc, argv);
  kvr::InitShell();
  // Ties the windows to the desktop entry (Wayland takes the taskbar icon from it).
  QGuiApplication::setDesktopFileName("kvr-ip-scanner");

  std::unique_ptr<kvr::LogMirror> mirror;
  if (!options.log_path.empty()) {
    const std::string path = QString::fromStdString(options.log_path).toLocal8Bit().toStdString();
    mirror = std::make_unique<kvr::LogMirror>(path);
    if (!mirror->Ok()) {
      std::cerr << "kvr-ip-scanner: cannot write the log file " << options.log_path << "\n";
      return 2;
    }
  } else if (options.verbose) {
    mirror = std::make_unique<kvr::LogMirror>(std::cerr);
  }

  try {
    kvr::Platform platform = kvr::ProductionPlatform();
    platform.remembers_choices = options.remember;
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
