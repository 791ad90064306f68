#pragma once
// A window's hidden debug log. It only receives lines; secrets never go to it.

#include <string>
#include <string_view>

namespace kvr {

class DebugLog {
 public:
  virtual ~DebugLog() = default;
  virtual void Append(std::string_view line) = 0;
};

}  // namespace kvr
