// llm_api/pool: the vetting of a custom endpoint address, whose name lookup
// blocks and so runs on the blocking pool. Other model-state work (writes of
// llm.json, the credential store) goes through runtime::run_on_pool.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tessivar::api {
struct AppState;
}
namespace tessivar::active_model {
struct VettedAddress;
}

namespace tessivar::llm_api {

// A custom endpoint address vetted as typed: the name lookup blocks, so it
// runs on the pool. The answer names the addresses a connection may be
// pinned to.
boost::asio::awaitable<Result<active_model::VettedAddress, std::string>> vet_address(api::AppState& state,
                                                                                     const std::string& address);

}  // namespace tessivar::llm_api
