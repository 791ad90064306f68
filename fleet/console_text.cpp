#include "fleet/console_text.h"

#include <algorithm>

namespace kvr::fleet {

std::string ProgressText(const std::string& label, size_t done, size_t total, bool escapes,
                         size_t& shown) {
  std::string line;
  if (!label.empty() || total != 0) {
    constexpr size_t kWidth = 30;
    const size_t filled = total == 0 ? kWidth : std::min(kWidth, done * kWidth / total);
    line = label + " [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " +
           std::to_string(done) + "/" + std::to_string(total);
  }
  std::string text = escapes ? "\r\033[K" + line : "\r" + line;
  if (!escapes && shown > line.size()) {
    // Blanks over the rest of the previous line, then back to the end of this one.
    text.append(shown - line.size(), ' ');
    text += "\r" + line;
  }
  shown = line.size();
  return text;
}

bool IsYes(std::string answer) {
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n')) answer.pop_back();
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace kvr::fleet
