// active_model/runtime_model: the engine-made runtime models. Owns their
// names, the preparation of "tessivar/active" (unload, then create it from
// the active local model with its effective settings), the test that tells
// a failed load from a runtime answer, and the two recoveries after one.
#pragma once

#include "active_model/saved.hpp"
#include "base/failure.hpp"
#include "base/result.hpp"
#include "ollama/model_names.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessivar::active_model {

class ModelState;

inline constexpr std::string_view kActiveRuntimeModel = "tessivar/active";

// Texts in a runtime answer that mean the model did not load; matched with
// case, anywhere in the body.
inline constexpr std::string_view kLoadFailureTexts[] = {
    "llama-server",  "error loading model", "failed to load", "runner process has terminated",
    "out of memory", "unable to allocate",
};

using ollama::session_model_name;

// The code of a failed preparation.
inline constexpr std::string_view kPrepareFailed = "model_prepare_failed";

// A status of 500 or more whose body holds one of the load-failure texts.
bool is_load_failure(std::uint16_t status, std::string_view body);

// Makes "tessivar/active" match the active local model and its effective
// settings, unless it already does. Any number of tasks may await it; they
// queue on the state's runtime_model_lock and only the first one talks to
// the runtime. Without an active local model it does nothing. The error is
// "Could not prepare <model>: <reason>" under kPrepareFailed, cancelled
// when the wait for the lock was.
boost::asio::awaitable<Status<Failure>> create_and_load(ModelState& state);

// Creates the session model `runtime_model` from the local model `model`
// with its effective settings, once per engine run: a name in the verified
// set needs nothing, others are created under the state's
// session_model_lock and then added to the set. The error is "Could not
// prepare <model>: <reason>", as for create_and_load.
boost::asio::awaitable<Status<Failure>> create_session_model(ModelState& state, std::string model,
                                                             std::string runtime_model);

// Recoveries after a failed load of the active local model; each returns
// true when it changed the settings (and then clears the verified names, so
// the next chat prepares the runtime model again).
bool disable_draft(ModelState& state);
bool revert_to_safe_context(ModelState& state);

}  // namespace tessivar::active_model
