// llm_api/choice_routes: the routes that store what the apps pick: each
// app's default model and the expert settings.
#pragma once

namespace tessivar::api {
class Router;
}

namespace tessivar::llm_api {

void register_choice_routes(api::Router& router);

}  // namespace tessivar::llm_api
