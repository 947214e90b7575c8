// llm_api: the routes of the model choice: the LLM status, the run
// sessions, the custom endpoint access, the active model, the model source,
// each app's default, the choices list, the model settings, the expert
// settings and the saved custom endpoints with their account copies.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>

namespace tessivar::llm_api {

// The background task each status request starts: refreshes the access
// answer (unforced) and announces the status when the access text changed.
boost::asio::awaitable<void> recheck_custom_access(std::shared_ptr<api::AppState> state);

// Local rows (installed catalog models, in the runtime's order), custom
// rows, the hosted list, the per-app defaults and the effort words. May
// start the runtime; never fails.
boost::asio::awaitable<nlohmann::json> list_choices(api::AppState& state);

// Every route of the module; each part of it adds its own.
void register_routes(api::Router& router);
void register_session_routes(api::Router& router);
void register_access_routes(api::Router& router);
void register_choice_routes(api::Router& router);
void register_model_routes(api::Router& router);
void register_settings_route(api::Router& router);
void register_custom_routes(api::Router& router);
void register_account_copy_routes(api::Router& router);
void register_model_list_route(api::Router& router);

}  // namespace tessivar::llm_api
