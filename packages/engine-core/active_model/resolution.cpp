/*
 * Settles where a request runs by precedence: its own choice, then the app's default, then the
 * active model. The first two share one path, which checks that a picked endpoint still exists and
 * that its origin is approved; the active model's path makes its own approval check. Refusals come
 * back as alternatives of the result variant.
 */
#include "active_model/resolution.hpp"

#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"

namespace tessivar::active_model {
namespace {

// Returns a copy, so nothing refers into Saved once the read is over.
std::optional<AppChoice> app_default(const ModelState& state, std::string_view app) {
  return state.read([&](const Saved& s) -> std::optional<AppChoice> {
    auto it = s.app_defaults.find(std::string(app));
    if (it == s.app_defaults.end()) return std::nullopt;
    return it->second;
  });
}

// A request's effort other than "off" replaces the endpoint's own.
void merge_effort(CustomEndpoint& endpoint, const std::optional<std::string>& effort) {
  if (effort && *effort != "off") endpoint.effort = effort;
}

ModelTarget resolve_choice(const ModelState& state, const Choice& choice, const std::optional<std::string>& effort,
                           const SettingsOf& settings_of) {
  if (auto* local = std::get_if<records::ChoiceLocal>(&choice)) {
    // Picking the model that is already active reuses the shared runtime name; another model gets
    // a session name of its own.
    auto active = active_local_model(state);
    std::string runtime = active && same_model_name(*active, local->model) ? std::string(kActiveRuntimeModel)
                                                                           : session_model_name(local->model);
    return target::Local{choice, local->model, std::move(runtime), effort, settings_of(state, local->model)};
  }
  if (auto* custom = std::get_if<records::ChoiceCustom>(&choice)) {
    auto found = custom_endpoint_with_key(state, custom->id);
    if (!found) return target::Unavailable{std::string(kEndpointRemoved)};
    // Checked before the endpoint and its key are handed out: a refusal carries neither.
    if (!origin_approved(state, found->endpoint.base_url)) return target::NotApproved{};
    merge_effort(found->endpoint, effort);
    return target::Custom{choice, std::move(found->endpoint), std::move(found->key)};
  }
  // Relies on this being the one alternative left; std::get throws for another.
  return target::Hosted{std::get<records::ChoiceTessivar>(choice).id, effort};
}

}  // namespace

ModelTarget resolve_request_model(const ModelState& state, std::string_view app, const std::optional<Choice>& choice,
                                  const std::optional<std::string>& effort, const SettingsOf& settings_of) {
  if (choice) return resolve_choice(state, *choice, effort, settings_of);
  // A request's effort replaces the default's even when it is "off". With an endpoint effort of
  // "low" and an app default of "high", a request with "off" ends at "low", because merge_effort
  // skips "off".
  if (auto fallback = app_default(state, app))
    return resolve_choice(state, fallback->choice, effort ? effort : fallback->effort, settings_of);
  ActiveTarget active = active_target(state, settings_of);
  // The empty choice marks a target that came from the active model, not from a pick or an app
  // default.
  if (auto* local = std::get_if<target::ActiveLocal>(&active))
    return target::Local{std::nullopt, local->model, std::string(kActiveRuntimeModel), effort, local->settings};
  if (auto* custom = std::get_if<target::ActiveCustom>(&active)) {
    merge_effort(custom->endpoint, effort);
    return target::Custom{std::nullopt, std::move(custom->endpoint), std::move(custom->key)};
  }
  if (std::holds_alternative<target::NotApproved>(active)) return target::NotApproved{};
  return target::NoModel{};
}

// Follows the precedence of resolve_request_model without looking the endpoint up, so a removed or
// unapproved one still counts as custom.
bool request_uses_custom(const ModelState& state, std::string_view app, const std::optional<Choice>& choice) {
  std::optional<Choice> picked = choice;
  if (!picked) {
    if (auto fallback = app_default(state, app)) picked = fallback->choice;
  }
  if (picked) return std::holds_alternative<records::ChoiceCustom>(*picked);
  return model_source(state) == ModelSource::Custom;
}

ActiveTarget active_target(const ModelState& state, const SettingsOf& settings_of) {
  if (model_source(state) == ModelSource::Custom) {
    auto endpoint = active_custom_endpoint(state);
    if (!endpoint) return target::NoModel{};
    if (!origin_approved(state, endpoint->base_url)) return target::NotApproved{};
    auto key = custom_endpoint_key(state, endpoint->base_url);
    return target::ActiveCustom{std::move(*endpoint), std::move(key)};
  }
  auto model = active_local_model(state);
  if (!model) return target::NoModel{};
  // Worked out before the model name is moved into the result.
  ModelSettings settings = settings_of(state, *model);
  return target::ActiveLocal{std::move(*model), std::move(settings)};
}

}  // namespace tessivar::active_model
