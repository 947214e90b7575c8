/*
 * Builds the LLM status object and sends it out as the "llm.changed" event. The model state's
 * report is the base and the catalog flag goes on top; announce_llm_status does both steps, so
 * listeners and the caller get the same picture.
 */
#include "llm_api/llm_status.hpp"

#include "active_model/report.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "catalog/catalog.hpp"
#include "ollama/ollama.hpp"
#include "runtime/events.hpp"

namespace tessivar::llm_api {

boost::asio::awaitable<nlohmann::json> llm_status(api::AppState& state) {
  bool answers = co_await ollama::ping();
  nlohmann::json status = co_await active_model::status_json(*state.models, answers);
  auto active = active_model::active_local_model(*state.models);
  if (!active) co_return status;
  // The snapshot is taken under the catalog's lock and searched after it.
  auto catalog = catalog::snapshot(*state.catalog);
  // A null result only means the snapshot has no such model, so the key is then false, not
  // missing.
  status["inCatalog"] = catalog::find_model(*catalog, *active) != nullptr;
  co_return status;
}

void publish_llm_changed(api::AppState& state, const nlohmann::json& status) {
  runtime::publish(state.events, "llm.changed", status);
}

boost::asio::awaitable<nlohmann::json> announce_llm_status(api::AppState& state) {
  nlohmann::json status = co_await llm_status(state);
  publish_llm_changed(state, status);
  co_return status;
}

}  // namespace tessivar::llm_api
