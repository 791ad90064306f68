#pragma once
// Message boxes and the file-open dialog over one window.

#include <QStringList>
#include <QWidget>
#include <string_view>

#include "runtime/dialogs.h"

namespace kvr {

class DialogsQt : public Dialogs {
 public:
  explicit DialogsQt(QWidget* owner) : owner_(owner) {}

  Answer MessageBox(const std::string& text, const std::string& title, Buttons buttons,
                    Icon icon) override;
  void ShowError(const std::string& text) override;
  std::optional<std::string> OpenFile(const std::string& filter,
                                      const std::string& default_ext) override;

 private:
  QWidget* owner_;
};

// "name|pattern|name|pattern" (patterns separated by ";") as Qt's name filters:
// "bin|*.bin" -> {"bin (*.bin)"}.
QStringList ToNameFilters(std::string_view filter);

// The program's name as the standard error box's title shows it.
inline constexpr const char* kApplicationTitle = "kVR IP Scanner";

// The framework's standard error box, for failures that end a handler or escape the loop.
void ShowStandardError(QWidget* owner, const QString& text);

}  // namespace kvr
