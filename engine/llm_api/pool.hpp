// llm_api/pool: the one way this module's routes run model-state work on
// the blocking pool (writes of llm.json, the credential store, name
// lookups), without the runtime's header.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace tessivar::api {
struct AppState;
}
namespace tessivar::active_model {
struct VettedAddress;
}

namespace tessivar::llm_api {

// Runs `work` on the state's blocking pool and comes back; `work` hands its
// results out through what it captured by reference.
boost::asio::awaitable<void> on_blocking(api::AppState& state, std::function<void()> work);

// A custom endpoint address vetted as typed: the name lookup blocks, so it
// runs on the pool. The answer names the addresses a connection may be
// pinned to.
boost::asio::awaitable<Result<active_model::VettedAddress, std::string>> vet_address(api::AppState& state,
                                                                                     const std::string& address);

}  // namespace tessivar::llm_api
