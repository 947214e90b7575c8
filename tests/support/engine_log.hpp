// The engine log of the current data folder as a test reads it: each
// line's message, without the time in front.
#pragma once

#include "paths/paths.hpp"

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

}  // namespace tessivar::testing
