// active_model/report: the model state report, the JSON picture of the model
// choice that the LLM status answers with and "llm.changed" carries: the
// answering model's view, the local view with its fit table, the custom
// endpoints and the per-app defaults.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tessivar::active_model {

class ModelState;

// With `refresh`, facts of the active local model that are not cached are
// asked of the runtime; without it only the cache is read. Always a value.
boost::asio::awaitable<nlohmann::json> status_json(ModelState& state, bool refresh);

}  // namespace tessivar::active_model
