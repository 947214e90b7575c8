/*
 * Builds the report in two layers: the view of one model, then the keys added whichever source is
 * chosen. The local view comes first and scans the runtime log before it works out the settings
 * and the fit table, as both rest on the GPU memory that scan stores. The chosen source's view
 * then becomes the top level, and the local view is nested in it as well.
 */
#include "active_model/report.hpp"

#include "active_model/endpoints.hpp"
#include "active_model/facts.hpp"
#include "active_model/fit.hpp"
#include "active_model/runtime_model.hpp"
#include "active_model/state.hpp"
#include "records/model_choice.hpp"

#include <optional>
#include <string>
#include <utility>

namespace tessivar::active_model {
namespace {

namespace asio = boost::asio;

// An empty optional becomes JSON null, so its key stays in the report instead of going missing.
nlohmann::json optional_value(const auto& v) {
  if (!v) return nullptr;
  return *v;
}

nlohmann::json option_value(const ContextOption& option) {
  return {{"allowed", option.allowed},
          {"contextLength", option.context_length},
          {"need", option.need},
          {"percent", option.percent},
          {"risky", option.risky}};
}

// The fit table; the facts must hold a layout and the weights.
nlohmann::json fit_value(const KvLayout& layout, std::uint64_t weights, std::optional<std::uint32_t> max_context,
                         const GpuMemory& memory) {
  nlohmann::json options = nlohmann::json::array();
  for (const ContextOption& option : context_options(layout, weights, memory, max_context))
    options.push_back(option_value(option));
  // With a maxSafe of 8192 and no known maximum, riskyMax is two rungs up, 32768. A model maximum
  // below 4096 leaves the options empty and riskyMax equal to maxSafe.
  std::uint32_t max_safe = fit_context(layout, weights, memory);
  return {{"gpu", memory.gpu},     {"limitPercent", kLimitPercent},
          {"maxSafe", max_safe},   {"options", std::move(options)},
          {"other", memory.other}, {"riskyMax", allowed_context(max_safe, max_context)},
          {"total", memory.total}};
}

asio::awaitable<nlohmann::json> local_view(ModelState& state, bool refresh) {
  auto model = active_local_model(state);
  if (!model) co_return nlohmann::json{{"model", nullptr}};
  Info facts = refresh ? co_await load_model_info(state, *model) : state.info(*model).value_or(Info{});
  // Runs even without `refresh`, and before model_settings, which cuts the context by the memory
  // stored here.
  refresh_runtime_memory(state);
  ModelSettings effective = model_settings(state, *model);
  // Read apart from the effective settings, whose length may be cut: 131072 saved without
  // over_limit, where 32768 fits and the model supports both, gives contextLength 32768 and
  // savedContextLength 131072.
  ModelSettings saved = state.read([&](const Saved& s) { return saved_settings_or_default(s, *model); });
  std::optional<GpuMemory> memory = state.runtime_memory();

  // Stays null unless layout, weights and GPU memory are all known, since the estimate needs all
  // three.
  nlohmann::json fit = nullptr;
  if (facts.layout && facts.weights && memory)
    fit = fit_value(*facts.layout, *facts.weights, facts.max_context, *memory);
  co_return nlohmann::json{{"canThink", facts.can_think},
                           {"contextLength", effective.context_length},
                           {"fit", std::move(fit)},
                           {"maxContext", optional_value(facts.max_context)},
                           {"model", *model},
                           {"overLimit", saved.over_limit},
                           {"revertedFrom", optional_value(saved.reverted_from)},
                           {"savedContextLength", saved.context_length},
                           {"thinking", effective.thinking && facts.can_think}};
}

// Fixed values for canThink, maxContext and thinking keep these keys of the local view present for
// a custom endpoint too.
nlohmann::json custom_view(const CustomEndpoint& endpoint) {
  return {{"canThink", false},
          {"contextLength", endpoint.context_length},
          {"effort", optional_value(endpoint.effort)},
          {"maxContext", nullptr},
          {"model", endpoint.model},
          {"thinking", false}};
}

}  // namespace

asio::awaitable<nlohmann::json> status_json(ModelState& state, bool refresh) {
  nlohmann::json local = co_await local_view(state, refresh);
  std::optional<CustomEndpoint> active = active_custom_endpoint(state);
  bool custom_source = model_source(state) == ModelSource::Custom;

  // Copies the local view, as the original is moved into the report below. With the custom source
  // chosen but no active endpoint, the local view fills the top level while `source` still says
  // custom.
  nlohmann::json report = custom_source && active ? custom_view(*active) : local;
  report["source"] = custom_source ? "custom" : "local";
  report["alias"] = std::string(kActiveRuntimeModel);
  report["local"] = std::move(local);
  report["custom"] = active ? custom_endpoint_view(state, *active) : nlohmann::json(nullptr);
  nlohmann::json customs = nlohmann::json::array();
  for (const CustomEndpoint& endpoint : custom_endpoints(state))
    customs.push_back(custom_endpoint_view(state, endpoint));
  report["customs"] = std::move(customs);
  report["activeCustom"] = active ? nlohmann::json(active->id) : nlohmann::json(nullptr);
  report["appDefaults"] = records::app_defaults_value(app_defaults(state));
  report["customAccess"] = optional_value(custom_access_status(state));
  co_return report;
}

}  // namespace tessivar::active_model
