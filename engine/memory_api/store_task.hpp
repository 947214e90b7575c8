// memory_api/store_task: a route's store work as one blocking task that
// first gets the process's store; a store that does not open is the task's
// result.
#pragma once

#include "memory_api/memory_api.hpp"

#include <type_traits>
#include <utility>

namespace tessivar::memory_api {

template <class F>
auto run_on_store(api::AppState& state, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&, memory::MemoryStore&>> {
  using R = std::invoke_result_t<F&, memory::MemoryStore&>;
  co_return co_await run_blocking(state, [work = std::move(work)]() mutable -> R {
    auto s = memory::store();
    if (!s) return Err(std::move(s).error());
    return work(**s);
  });
}

}  // namespace tessivar::memory_api
