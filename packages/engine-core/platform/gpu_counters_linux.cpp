/*
 * Reports no adapters: the list is empty on every call.
 */
#include "platform/gpu_counters.hpp"

namespace tessivar::gpu_counters {

std::vector<CounterAdapter> adapters() { return {}; }

}  // namespace tessivar::gpu_counters
