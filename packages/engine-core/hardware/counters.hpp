// hardware/counters: joining enumerated display adapters with GPU counter
// instances by adapter LUID. Pure: the per-engine sums (all processes of
// one engine, capped at 100), the busiest engine as the adapter's load, one
// decimal, and the dedicated memory sums. Tested on recorded instances.
#pragma once

#include "platform/gpu_counters.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::hardware {

// One adapter as the enumeration gives it, before the filter.
struct EnumeratedAdapter {
  std::string name;  // trimmed description
  std::uint64_t total = 0;
  std::optional<double> temperature;
  std::int32_t luid_high = 0;
  std::uint32_t luid_low = 0;
};

// One counter instance: its name and its value.
struct CounterItem {
  std::string name;
  double value = 0;
};

// The counter arrays of one sample; absent when no counter query exists.
struct CounterSample {
  std::vector<CounterItem> engines;  // engine utilization, percent
  std::vector<CounterItem> memory;   // dedicated usage, bytes
};

// "0x<high>_0x<low>", each half 8 lower-case hex digits.
std::string adapter_key(std::int32_t high, std::uint32_t low);

// The adapter key of an instance name ("luid_<a>_<b>..."), lower-cased.
std::optional<std::string> instance_adapter(std::string_view name);

// "<phys>:<eng>" from "_phys_<p>" (empty when absent) and "_eng_<e>"
// (required), with the adapter key.
struct EngineInstance {
  std::string adapter;
  std::string engine;
  bool operator==(const EngineInstance&) const = default;
};
std::optional<EngineInstance> engine_instance(std::string_view name);

// Rounded to one decimal, halves away from zero.
double round_tenth(double value);

// Whether the enumeration's adapter is a real GPU (named, with memory, not
// the software renderer).
bool is_hardware_adapter(const EnumeratedAdapter& adapter);

// The kept adapters in order, their load and memory from `sample`.
std::vector<gpu_counters::CounterAdapter> combine(const std::vector<EnumeratedAdapter>& adapters,
                                                  const std::optional<CounterSample>& sample);

}  // namespace tessivar::hardware
