// platform/memory: the machine's physical memory, read fresh each call from
// /proc/meminfo (MemTotal and MemAvailable).
#pragma once

#include <cstdint>
#include <string_view>

namespace tessivar::platform {

struct PhysicalMemory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
  bool operator==(const PhysicalMemory&) const = default;
};

// 0 for a figure that cannot be read.
PhysicalMemory physical_memory();

// The two figures of a /proc/meminfo text ("MemTotal:  16318476 kB").
PhysicalMemory parse_meminfo(std::string_view text);

}  // namespace tessivar::platform
