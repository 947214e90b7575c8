// llm_api: the routes of the model choice: the LLM status, the run
// sessions, the custom endpoint access, the active model, each app's
// default, the choices list, the model settings and the expert settings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tessivar::api {
struct AppState;
class Router;
}  // namespace tessivar::api

namespace tessivar::llm_api {

// The background task each status request starts: refreshes the access
// answer (unforced) and announces the status when the access text changed.
boost::asio::awaitable<void> recheck_custom_access(std::shared_ptr<api::AppState> state);

void register_routes(api::Router& router);

}  // namespace tessivar::llm_api
