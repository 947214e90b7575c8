// gpu_counters: the display adapters with their engine load and dedicated
// memory use, as the system's GPU performance counters give them. Linux has
// no such counter interface, so its reader finds no adapter and callers go
// on to their next source; the joining of adapters and counter instances is
// platform-free (hardware/counters.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::gpu_counters {

struct CounterAdapter {
  std::string name;
  std::uint64_t total = 0;  // dedicated memory, bytes
  std::uint64_t used = 0;   // at most total; 0 when no counter covered it
  std::optional<double> utilization;  // percent, one decimal
  std::optional<double> temperature;  // degrees Celsius
  bool operator==(const CounterAdapter&) const = default;
};

// In enumeration order. Blocking; run it on the blocking pool.
std::vector<CounterAdapter> adapters();

}  // namespace tessivar::gpu_counters
