/*
 * Changes the context window and the thinking switch of the active local model. A request first
 * gets the runtime running, loads the facts of the model and refreshes the GPU memory figures;
 * only then is the window clamped and checked against them. Settings that pass are stored on the
 * blocking pool, and the new status is published and returned.
 */
#include "llm_api/settings_route.hpp"

#include "active_model/facts.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "base/saturating.hpp"
#include "llm_api/llm_api.hpp"
#include "llm_api/llm_status.hpp"
#include "ollama/supervisor.hpp"
#include "records/api/llm.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

// One decimal, in units of 1024 * 1024 * 1024 bytes: 8589934592 gives "8.0".
std::string gigabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

// Reloads nothing: the stored values become the model's effective settings
// the next time a local chat prepares it.
asio::awaitable<api::Reply> post_llm_settings(api::AppState& state, const api::Caller&, api::Request&,
                                              records::api::LlmSettingsBody body) {
  auto running = co_await ollama::ensure_running(*state.runtime);
  if (!running) co_return api::error_owned(503, "runtime_unavailable", std::move(running).error().message);
  auto model = active_model::active_local_model(*state.models);
  if (!model) co_return api::error(400, "invalid_settings", "Pick a model first.");

  active_model::Info info = co_await active_model::load_model_info(*state.models, *model);
  co_await runtime::on_pool(*state.blocking, [&] { active_model::refresh_runtime_memory(*state.models); });
  active_model::ModelSettings current = active_model::model_settings(*state.models, *model);

  // A body without a window keeps the stored one, but that is clamped too, so a request about
  // thinking alone can still change the window.
  std::uint32_t window = clamp_window(body.context_length.value_or(current.context_length), info.max_context);
  bool over_limit = false;
  auto memory = state.models->runtime_memory();
  // At the fallback window, or with the memory, layout or weights unknown, the check is skipped:
  // nothing is refused here and `over_limit` stays false.
  if (window > active_model::kFallbackContext && memory && info.layout && info.weights) {
    WindowCheck check = check_window(window, *info.layout, *info.weights, *memory, info.max_context,
                                     body.allow_over_limit.value_or(false));
    if (check.refusal) co_return api::error_owned(400, "invalid_settings", std::move(*check.refusal));
    over_limit = check.over_limit;
  }
  // This replaces the whole stored entry, so every field is settled here. Thinking stays off for a
  // model that cannot think, whatever was asked; `no_draft` survives only while the window is
  // unchanged.
  active_model::ModelSettings next{
      .context_length = window,
      .thinking = info.can_think && body.thinking.value_or(current.thinking),
      .no_draft = window == current.context_length && current.no_draft,
      .over_limit = over_limit,
      .reverted_from = std::nullopt,
  };
  co_await runtime::on_pool(*state.blocking, [&] {
    active_model::Change change(*state.models);
    change.record().settings[*model] = next;
    change.commit();
    // Changing only the thinking switch keeps the verified mark; another window drops it.
    if (window != current.context_length) active_model::clear_verified_local(*state.models);
  });

  nlohmann::json status = co_await llm_status(state);
  publish_llm_changed(state, status);
  co_return api::json_reply(status);
}

}  // namespace

std::uint32_t clamp_window(std::uint32_t requested, std::optional<std::uint32_t> max_context) {
  if (requested < active_model::kFallbackContext) return active_model::kFallbackContext;
  // The inner max keeps the upper bound from falling under the fallback: with a fallback of 4096
  // and a model maximum of 2048, a request for 8192 gives 4096.
  if (max_context) return std::min(requested, std::max(*max_context, active_model::kFallbackContext));
  return requested;
}

WindowCheck check_window(std::uint32_t window, const active_model::KvLayout& layout, std::uint64_t weights,
                         const active_model::GpuMemory& memory, std::optional<std::uint32_t> max_context,
                         bool allow_over_limit) {
  // The saturating sum stops at the largest value instead of wrapping round to a small need that
  // would seem to fit.
  std::uint64_t need = saturating::add(active_model::memory_need(layout, weights, window), memory.other);
  if (need <= active_model::memory_limit(memory)) return {};
  std::uint32_t fit = active_model::fit_context(layout, weights, memory);
  std::uint32_t allowed = active_model::allowed_context(fit, max_context);
  std::string percent = std::to_string(active_model::memory_percent(need, memory));
  std::string head =
      "A " + std::to_string(window / 1024) + "K window would fill " + percent + "% of your " + memory.gpu;
  // Past the memory limit, only a window above `fit` and up to `allowed` can be confirmed. With
  // fit 16384 and allowed 32768, 24576 passes once confirmed, while 65536 is refused either way
  // and the message names 16K.
  if (window > fit && window <= allowed) {
    if (allow_over_limit) return {.over_limit = true};
    return {.refusal = head +
                       ". The model can crash or slow down. Confirm the warning in Tessivar Hub > Settings > Models to "
                       "use it anyway."};
  }
  return {.refusal = head + " (" + gigabytes(memory.total) + " GB, other programs use " + gigabytes(memory.other) +
                     " GB). Over 90% the model can crash. Pick " + std::to_string(fit / 1024) + "K or smaller."};
}

void register_settings_route(api::Router& r) { r.post("/engine/v1/llm/settings", post_llm_settings); }

}  // namespace tessivar::llm_api
