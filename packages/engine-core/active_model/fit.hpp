// active_model/fit: how long a context each local model may run with on this
// machine. Owns the context ladder, the memory estimate against 90 % of the
// GPU memory the runtime reported in its log, and the effective settings of
// a model (its saved ones cut to what the model and the machine allow).
#pragma once

#include "active_model/saved.hpp"
#include "active_model/state.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::hardware {
struct RuntimeGpu;
}

namespace tessivar::active_model {

// Every context length proposed is one of these rungs, ascending.
inline constexpr std::array<std::uint32_t, 7> kContextLadder = {4096, 8192, 16384, 32768, 65536, 131072, 262144};
inline constexpr std::uint32_t kFallbackContext = 4096;
inline constexpr std::uint64_t kFixedOverhead = 536870912;  // 512 MiB
inline constexpr std::uint64_t kBytesPerContextToken = 4096;
inline constexpr double kFullCacheFactor = 1.2;
inline constexpr double kUsableShare = 0.9;
inline constexpr std::uint32_t kLimitPercent = 90;
// The context length of a model the user has no saved settings for.
inline constexpr std::uint32_t kUnsavedContext = 32768;

// One row of the table of context lengths in the model state report.
struct ContextOption {
  std::uint32_t context_length = 0;
  std::uint64_t need = 0;     // bytes the model needs at this length, without `other`
  std::uint64_t percent = 0;  // need plus `other` as a share of `total`
  bool allowed = false;       // fits within the limit
  bool risky = false;         // does not fit, but may be used after a warning
  bool operator==(const ContextOption&) const = default;
};

// Bytes the model needs at `context` (weights, caches and overhead), saturating.
std::uint64_t memory_need(const KvLayout& layout, std::uint64_t weights, std::uint32_t context);
// 90 % of the total, saturating.
std::uint64_t memory_limit(const GpuMemory& memory);

// `need` (other programs' share included) as a whole percent of the total,
// rounded half away from zero; a total of 0 counts as 1.
std::uint64_t memory_percent(std::uint64_t need, const GpuMemory& memory);

// The largest rung whose need plus `other` stays within the limit; 4096 when
// none does.
std::uint32_t fit_context(const KvLayout& layout, std::uint64_t weights, const GpuMemory& memory);
// Two rungs above the safe length, no further than the model supports, never
// below `fit`.
std::uint32_t allowed_context(std::uint32_t fit, std::optional<std::uint32_t> max_context);
std::vector<ContextOption> context_options(const KvLayout& layout, std::uint64_t weights, const GpuMemory& memory,
                                           std::optional<std::uint32_t> max_context);

// The settings saved for a model, or the defaults of a model without any.
ModelSettings saved_settings_or_default(const Saved& saved, const std::string& model);

// fit_context with the model's cached facts and the stored GPU memory; none
// without either.
std::optional<std::uint32_t> fit_for_model(const ModelState& state, const std::string& model);
// The saved settings of a model with the context length cut to what the
// model and the machine allow.
ModelSettings model_settings(const ModelState& state, const std::string& model);

// Reads the GPUs the runtime reported in its log and stores their memory.
// A log without GPU lines (or none at all) leaves the memory as it was.
void refresh_runtime_memory(ModelState& state);
// The memory of the dedicated GPUs with a known total; none without any.
std::optional<GpuMemory> gpu_memory_from(const std::vector<hardware::RuntimeGpu>& gpus);

}  // namespace tessivar::active_model
