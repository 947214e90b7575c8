// llm_api/model_routes: the routes of the local model choice: picking the
// active local model (and preparing it in the runtime) and the list of every
// model an app may name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tessivar::api {
struct AppState;
class Router;
}  // namespace tessivar::api

namespace tessivar::llm_api {

// Local rows (installed catalog models, in the runtime's order), custom
// rows, the hosted list, the per-app defaults and the effort words. May
// start the runtime; never fails.
boost::asio::awaitable<nlohmann::json> list_choices(api::AppState& state);

void register_model_routes(api::Router& router);

}  // namespace tessivar::llm_api
