#pragma once
// Modal boxes and the file-open dialog. Every call blocks until the user answers while the event
// loop keeps running.

#include <optional>
#include <string>

namespace kvr {

enum class Buttons { kOk, kYesNo };
enum class Icon { kNone, kError, kInformation, kQuestion };
enum class Answer { kOk, kYes, kNo };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Answer MessageBox(const std::string& text, const std::string& title, Buttons buttons,
                            Icon icon) = 0;
  // The framework's standard error box for a failure that ends a handler.
  virtual void ShowError(const std::string& text) = 0;
  // A chosen path, or nothing when cancelled. `filter` as "name|pattern".
  virtual std::optional<std::string> OpenFile(const std::string& filter,
                                              const std::string& default_ext) = 0;
};

}  // namespace kvr
