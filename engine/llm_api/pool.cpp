/*
 * Runs the blocking check of an endpoint address on the pool while the calling coroutine waits,
 * then passes on its result, good or bad.
 */
#include "llm_api/pool.hpp"

#include "active_model/address.hpp"
#include "api/app_state.hpp"
#include "runtime/runtime.hpp"

#include <utility>

namespace tessivar::llm_api {

boost::asio::awaitable<Result<active_model::VettedAddress, std::string>> vet_address(api::AppState& state,
                                                                                     const std::string& address) {
  // Empty until the job fills it; the dereference at the end relies on the job having run.
  std::optional<Result<active_model::VettedAddress, std::string>> vetted;
  co_await runtime::run_on_pool(*state.blocking, [&] {
    vetted.emplace(active_model::vet_endpoint_address(address, active_model::system_resolve));
  });
  co_return std::move(*vetted);
}

}  // namespace tessivar::llm_api
