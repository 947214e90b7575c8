// Test helper: whether a process a test started (or its descendant) has
// ended, whoever reaps it.
#pragma once

#include "platform/proc_fs.hpp"

#include <cstdint>

namespace tessivar::testing {

// Gone, or ended and only waiting to be reaped by whoever is its parent now.
inline bool process_ended(std::uint32_t pid) {
  auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
  return !stat || stat->state == 'Z';
}

}  // namespace tessivar::testing
