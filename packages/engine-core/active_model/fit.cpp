#include "active_model/fit.hpp"

#include "saturating.hpp"

#include <algorithm>
#include <cmath>

namespace tessivar::active_model {

namespace sat = saturating;

std::uint64_t memory_need(const KvLayout& layout, std::uint64_t weights, std::uint32_t context) {
  // The factor is applied in double precision, as the estimate was tuned.
  std::uint64_t cache = sat::from_double(static_cast<double>(sat::mul(layout.full_per_token, context)) * kFullCacheFactor);
  std::uint64_t swa = sat::mul(layout.swa_per_token, std::min<std::uint64_t>(layout.swa_cells, context));
  std::uint64_t need = sat::add(weights, cache);
  need = sat::add(need, swa);
  need = sat::add(need, kFixedOverhead);
  return sat::add(need, sat::mul(kBytesPerContextToken, context));
}

std::uint64_t memory_limit(const GpuMemory& memory) {
  return sat::from_double(static_cast<double>(memory.total) * kUsableShare);
}

namespace {

bool fits(const KvLayout& layout, std::uint64_t weights, const GpuMemory& memory, std::uint32_t context) {
  return sat::add(memory_need(layout, weights, context), memory.other) <= memory_limit(memory);
}

// 4096, then the rungs the model supports: every rung when its maximum is
// unknown, none above it otherwise.
std::vector<std::uint32_t> supported_rungs(std::optional<std::uint32_t> max_context) {
  std::vector<std::uint32_t> rungs{kFallbackContext};
  for (std::uint32_t rung : kContextLadder) {
    if (rung == kFallbackContext) continue;
    if (max_context && rung > *max_context) continue;
    rungs.push_back(rung);
  }
  return rungs;
}

}  // namespace

std::uint32_t fit_context(const KvLayout& layout, std::uint64_t weights, const GpuMemory& memory) {
  std::uint32_t best = kFallbackContext;
  for (std::uint32_t rung : kContextLadder)
    if (fits(layout, weights, memory, rung)) best = rung;
  return best;
}

std::uint32_t allowed_context(std::uint32_t fit, std::optional<std::uint32_t> max_context) {
  if (max_context && *max_context < kFallbackContext) return fit;
  std::vector<std::uint32_t> rungs = supported_rungs(max_context);
  std::size_t i = 0;
  while (i + 1 < rungs.size() && rungs[i] < fit) ++i;
  return std::max(fit, rungs[std::min(i + 2, rungs.size() - 1)]);
}

std::vector<ContextOption> context_options(const KvLayout& layout, std::uint64_t weights, const GpuMemory& memory,
                                           std::optional<std::uint32_t> max_context) {
  if (max_context && *max_context < kFallbackContext) return {};
  std::uint32_t fit = fit_context(layout, weights, memory);
  std::uint32_t allowed = allowed_context(fit, max_context);
  double total = static_cast<double>(std::max<std::uint64_t>(memory.total, 1));
  std::vector<ContextOption> options;
  for (std::uint32_t rung : supported_rungs(max_context)) {
    ContextOption row;
    row.context_length = rung;
    row.need = memory_need(layout, weights, rung);
    double whole = static_cast<double>(sat::add(row.need, memory.other));
    row.percent = sat::from_double(std::round(whole / total * 100.0));
    row.allowed = fits(layout, weights, memory, rung);
    row.risky = rung > fit && rung <= allowed && !row.allowed;
    options.push_back(row);
  }
  return options;
}

std::optional<std::uint32_t> fit_for_model(const ModelState& state, const std::string& model) {
  std::optional<Info> info = state.info(model);
  if (!info) return std::nullopt;
  std::optional<GpuMemory> memory = state.runtime_memory();
  if (!memory) return std::nullopt;
  if (!info->layout || !info->weights) return std::nullopt;
  return fit_context(*info->layout, *info->weights, *memory);
}

ModelSettings model_settings(const ModelState& state, const std::string& model) {
  ModelSettings settings = state.read([&](const Saved& saved) {
    auto it = saved.settings.find(model);
    if (it != saved.settings.end()) return it->second;
    ModelSettings unsaved;
    unsaved.context_length = kUnsavedContext;
    return unsaved;
  });
  std::optional<std::uint32_t> max_context;
  if (std::optional<Info> info = state.info(model)) max_context = info->max_context;
  std::optional<std::uint32_t> fit = fit_for_model(state, model);

  if (max_context) settings.context_length = std::min(settings.context_length, *max_context);
  if (fit) {
    std::uint32_t cap = settings.over_limit ? allowed_context(*fit, max_context) : *fit;
    settings.context_length = std::min(settings.context_length, cap);
  }
  return settings;
}

}  // namespace tessivar::active_model
