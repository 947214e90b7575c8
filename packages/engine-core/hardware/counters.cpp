/*
 * Gives each kept display adapter a load and a memory figure by matching it with counter
 * instances. Both sides are reduced to the same text key: adapter_key formats the enumerated LUID,
 * and the instance parsers cut it out of the lower-cased counter name. combine then sums the
 * counter values per key and looks up each adapter's sums. A counter whose name does not parse, or
 * whose key belongs to no kept adapter, has no effect on the result.
 */
#include "hardware/counters.hpp"

#include "base/ascii.hpp"
#include "base/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace tessivar::hardware {

namespace {

constexpr double kFullLoad = 100.0;

// The segment of `text` from `from` up to the next '_' or the end.
std::string_view segment(std::string_view text, std::size_t from) {
  std::string_view rest = text.substr(from);
  return rest.substr(0, rest.find('_'));
}

// Expects lower-case input. "pid_4_luid_0x00000000_0x0000c3f1_phys_0_eng_3" gives
// "0x00000000_0x0000c3f1": the two segments after "luid_", joined again.
std::optional<std::string> adapter_of_lower(std::string_view lower) {
  auto at = lower.find("luid_");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = lower.substr(at + 5);
  auto split = rest.find('_');
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view a = rest.substr(0, split);
  std::string_view b = segment(rest, split + 1);
  return std::string(a) + "_" + std::string(b);
}

}  // namespace

std::string adapter_key(std::int32_t high, std::uint32_t low) {
  char text[32];
  // The padding and lower-case digits must match the instance names or no counter finds its
  // adapter. The cast shows a negative high half as its bits, so -1 gives 0xffffffff.
  std::snprintf(text, sizeof text, "0x%08x_0x%08x", static_cast<std::uint32_t>(high), low);
  return text;
}

std::optional<std::string> instance_adapter(std::string_view name) { return adapter_of_lower(ascii::lower(name)); }

std::optional<EngineInstance> engine_instance(std::string_view name) {
  std::string lower = ascii::lower(name);
  auto adapter = adapter_of_lower(lower);
  if (!adapter) return std::nullopt;
  auto eng = lower.find("_eng_");
  if (eng == std::string::npos) return std::nullopt;
  auto phys = lower.find("_phys_");
  std::string_view phys_number = phys == std::string::npos ? std::string_view() : segment(lower, phys + 6);
  // "_phys_0_eng_3" gives "0:3"; without a phys part the same engine is ":3".
  return EngineInstance{std::move(*adapter), std::string(phys_number) + ":" + std::string(segment(lower, eng + 5))};
}

double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

bool is_hardware_adapter(const EnumeratedAdapter& adapter) {
  return !adapter.name.empty() && adapter.total > 0 && adapter.name.find("Basic Render") == std::string::npos;
}

std::vector<gpu_counters::CounterAdapter> combine(const std::vector<EnumeratedAdapter>& adapters,
                                                  const std::optional<CounterSample>& sample) {
  std::vector<gpu_counters::CounterAdapter> out;
  std::vector<std::string> keys;
  for (const auto& a : adapters) {
    if (!is_hardware_adapter(a)) continue;
    out.push_back({a.name, a.total, 0, std::nullopt, a.temperature});
    // Pushed together with out, so keys[i] belongs to out[i] in the last loop.
    keys.push_back(adapter_key(a.luid_high, a.luid_low));
  }
  if (out.empty() || !sample) return out;

  // The uses of one engine by every process add up; the busiest engine is
  // the adapter's load.
  std::unordered_map<std::string, std::unordered_map<std::string, double>> engine_sums;
  for (const auto& item : sample->engines) {
    auto instance = engine_instance(item.name);
    if (!instance) continue;
    engine_sums[instance->adapter][instance->engine] += std::max(item.value, 0.0);
  }
  std::unordered_map<std::string, double> memory;
  for (const auto& item : sample->memory) {
    if (auto key = instance_adapter(item.name)) memory[*key] += item.value;
  }

  for (std::size_t i = 0; i < out.size(); ++i) {
    // An adapter without a matching engine instance keeps the empty load it was pushed with, which
    // differs from a measured 0.
    if (auto sums = engine_sums.find(keys[i]); sums != engine_sums.end()) {
      double busiest = 0;
      // The cap applies to the sum and not to each process: 70 and 50 on one engine make 120,
      // counted as 100.
      for (const auto& [engine, sum] : sums->second) busiest = std::max(busiest, std::min(sum, kFullLoad));
      out[i].utilization = round_tenth(busiest);
    }
    if (auto used = memory.find(keys[i]); used != memory.end()) {
      out[i].used = std::min(saturating::from_double(used->second), out[i].total);
    }
  }
  return out;
}

}  // namespace tessivar::hardware
