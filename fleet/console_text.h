#pragma once
// The texts kvrctl draws on and reads from the terminal, the same on every platform.

#include <cstddef>
#include <string>

namespace kvr::fleet {

// The answer to a yes/no question: "y", "Y" or "yes", with the line end the terminal gave (CR LF
// from a Windows console) taken off first.
bool IsYes(std::string answer);

// The text that draws the progress line `label [####....] done/total` over the previous one: with
// escapes, a return and "erase line"; without, a return and blanks over what the previous line
// (`shown` columns, updated) left. `label` empty with `total` 0: the text that clears the line.
std::string ProgressText(const std::string& label, size_t done, size_t total, bool escapes,
                         size_t& shown);

}  // namespace kvr::fleet
