// The engine log of the current data folder as a test reads it: each
// line's message, without the time in front.
#pragma once

#include "paths/paths.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace tessivar::testing {

inline std::vector<std::string> engine_log_lines() {
  std::ifstream in(paths::logs_dir() / "engine.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

inline bool engine_log_has(const std::string& line) {
  auto lines = engine_log_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace tessivar::testing
