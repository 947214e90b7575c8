// llm_api/llm_status: the LLM status, the one picture of the whole model
// choice that the LLM routes answer with and "llm.changed" carries: the
// model state's report, built after a runtime check, with the catalog flag
// of the active local model.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tessivar::llm_api {

// Asks the runtime whether it answers (never starts it) and builds the
// status; "inCatalog" only when a local model is active. Never fails.
boost::asio::awaitable<nlohmann::json> llm_status(api::AppState& state);

// Publishes "llm.changed" with a copy of `status`; never waits.
void publish_llm_changed(api::AppState& state, const nlohmann::json& status);

// What a settings route does after its change: builds the status, publishes
// it and hands it back for the reply.
boost::asio::awaitable<nlohmann::json> announce_llm_status(api::AppState& state);

}  // namespace tessivar::llm_api
