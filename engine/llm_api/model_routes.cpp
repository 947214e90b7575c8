/*
 * Changes the active local model and lists everything an app can choose from. A pick is checked
 * against the catalog, matched with what the runtime has installed, stored on the blocking pool,
 * prepared in the runtime and then announced. The list joins installed catalog models, stored
 * custom endpoints, hosted models, app defaults and effort words in one object. Both work on the
 * same model state, so a stored pick shows up as "hubDefault" in a later list if the runtime still
 * reports that model.
 */
#include "llm_api/llm_api.hpp"

#include "account/account.hpp"
#include "active_model/fit.hpp"
#include "active_model/runtime_model.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "catalog/catalog.hpp"
#include "catalog_api/hosted_catalog.hpp"
#include "json/record.hpp"
#include "llm_api/llm_status.hpp"
#include "ollama/models.hpp"
#include "ollama/ollama.hpp"
#include "records/api/llm.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

// Runtime models whose names start with this are left out of the installed names given to
// set_active_local. list_choices has no such filter; there the catalog decides which names are
// shown.
constexpr std::string_view kEngineModelPrefix = "tessivar/";

// The change is stored before the model is prepared, so a failed
// preparation still announces it: listeners would otherwise keep showing the
// old active model while llm.json holds the new one.
asio::awaitable<api::Reply> post_active(api::AppState& state, const api::Caller&, api::Request&,
                                        records::api::ActiveBody body) {
  std::vector<std::string> installed;
  // Without a model in the body neither the catalog nor the runtime is asked, so a runtime that is
  // down cannot refuse the request at this point; `installed` stays empty.
  if (body.model) {
    // The snapshot is a temporary that lives until the end of this condition. Only the yes or no
    // is kept; a pointer to the found row must not be used after it.
    if (!catalog::find_model(*catalog::snapshot(*state.catalog), *body.model)) {
      co_return api::error(403, "not_in_catalog", "Only models from the Tessivar catalog can be used.");
    }
    auto models = co_await ollama::list_models(*state.runtime);
    if (!models) co_return api::error_owned(503, "runtime_unavailable", std::move(models).error());
    for (ollama::LocalModel& m : *models) {
      if (!m.name.starts_with(kEngineModelPrefix)) installed.push_back(std::move(m.name));
    }
  }
  // The job gives back the refusal text, or nothing on success. It borrows `body` and `installed`
  // by reference, which holds because the coroutine waits here until the job is done.
  auto refused = co_await runtime::on_pool(*state.blocking, [&]() -> std::optional<std::string> {
    auto stored = active_model::set_active_local(*state.models, body.model, installed);
    if (!stored) return std::move(stored).error();
    return std::nullopt;
  });
  if (refused) co_return api::error_owned(400, "invalid_model", std::move(*refused));

  std::optional<std::string> prepare_failure;
  // Asks the stored state, not the body, so a request that leaves no local model active prepares
  // nothing and goes straight to the status.
  if (active_model::active_local_model(*state.models)) {
    auto prepared = co_await active_model::create_and_load(*state.models);
    if (!prepared) prepare_failure = std::move(prepared).error().message;
  }
  nlohmann::json status = co_await llm_status(state);
  publish_llm_changed(state, status);
  // By now the change is stored and published. A client that gets this 502 must not conclude that
  // the previous model is still active.
  if (prepare_failure) co_return api::error_owned(502, "model_prepare_failed", std::move(*prepare_failure));
  co_return api::json_reply(status);
}

nlohmann::json local_row(const api::AppState& state, const ollama::LocalModel& model, bool is_active,
                         bool engine_model_loaded) {
  auto entry = catalog::model_entry(*state.catalog, model.name);
  active_model::ModelSettings settings = active_model::model_settings(*state.models, model.name);
  return {
      {"choice", "local:" + model.name},
      {"contextLength", settings.context_length},
      {"hubDefault", is_active},
      {"loaded", model.loaded || (is_active && engine_model_loaded)},
      {"model", model.name},
      {"name", entry ? entry->name : model.name},
      {"thinking", settings.thinking},
      {"vision", entry ? entry->vision : false},
  };
}

// The API key and the account flag are never listed.
nlohmann::json custom_row(const active_model::CustomEndpoint& e) {
  return {
      {"baseUrl", e.base_url},
      {"choice", "custom:" + e.id},
      {"contextLength", e.context_length},
      {"effort", e.effort ? nlohmann::json(*e.effort) : nlohmann::json(nullptr)},
      {"id", e.id},
      {"model", e.model},
      {"protocol", json::to_value(e.protocol)},
  };
}

asio::awaitable<api::Reply> get_choices(api::AppState& state, const api::Caller&, api::Request&) {
  co_return api::json_reply(co_await list_choices(state));
}

}  // namespace

asio::awaitable<nlohmann::json> list_choices(api::AppState& state) {
  std::vector<ollama::LocalModel> installed;
  // A runtime that is not installed, or a listing that fails, leaves `installed` empty. The reply
  // then has no local rows but still carries the custom and hosted ones.
  if (ollama::is_installed()) {
    auto listed = co_await ollama::list_models(*state.runtime);
    if (listed) installed = std::move(*listed);
  }
  auto active = active_model::active_local_model(*state.models);
  // Searched in the full list, because the loop below skips names the catalog does not hold.
  bool engine_model_loaded = std::any_of(installed.begin(), installed.end(), [](const ollama::LocalModel& m) {
    return m.loaded && active_model::same_model_name(m.name, active_model::kActiveRuntimeModel);
  });

  nlohmann::json local = nlohmann::json::array();
  for (const ollama::LocalModel& model : installed) {
    if (!catalog::find_model(*catalog::snapshot(*state.catalog), model.name)) continue;
    bool is_active = active && active_model::same_model_name(*active, model.name);
    local.push_back(local_row(state, model, is_active, engine_model_loaded));
  }
  nlohmann::json custom = nlohmann::json::array();
  for (const auto& e : active_model::custom_endpoints(*state.models)) custom.push_back(custom_row(e));

  nlohmann::json hosted = co_await catalog_api::models(*state.hosted, state.account->config.backend_url);
  nlohmann::json efforts = nlohmann::json::array();
  for (std::string_view word : records::kEffortWords) efforts.push_back(word);
  co_return nlohmann::json{
      {"appDefaults", records::app_defaults_value(active_model::app_defaults(*state.models))},
      {"custom", std::move(custom)},
      {"efforts", std::move(efforts)},
      {"hosted", std::move(hosted)},
      {"local", std::move(local)},
  };
}

void register_model_routes(api::Router& r) {
  r.post("/engine/v1/llm/active", post_active);
  r.get("/engine/v1/llm/choices", get_choices);
}

}  // namespace tessivar::llm_api
