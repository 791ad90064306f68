/*
 * Keeps each appended line in call order, so a test can inspect them.
 */
#pragma once

#include <string>
#include <vector>

#include "runtime/debug_log.h"

namespace kvr::testing {

class MemoryLog : public DebugLog {
 public:
  void Append(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace kvr::testing
