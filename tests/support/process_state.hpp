// Test helpers: whether a process a test started (or its descendant) has
// ended, whoever reaps it, and the pids that doubles append to a file.
#pragma once

#include "platform/proc_fs.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tessivar::testing {

// Gone, or ended and only waiting to be reaped by whoever is its parent now.
inline bool process_ended(std::uint32_t pid) {
  auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
  return !stat || stat->state == 'Z';
}

// The numbers of a file, one after another (empty when it is missing).
inline std::vector<long> numbers_in(const std::filesystem::path& file) {
  std::vector<long> out;
  std::ifstream in(file);
  for (long n; in >> n;) out.push_back(n);
  return out;
}

}  // namespace tessivar::testing
