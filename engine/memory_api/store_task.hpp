// memory_api/store_task: a route's store work as one blocking task that
// first gets the engine's store (a store that does not open is the task's
// result), and the reply of a body the memory wrote itself.
#pragma once

#include "memory_api/memory_api.hpp"
#include "memory_api/state.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace tessivar::memory_api {

// Not a coroutine of its own: it hands run_blocking the work, so a route
// file compiles one coroutine frame less.
template <class F>
auto run_on_store(api::AppState& state, F work) {
  using R = std::invoke_result_t<F&, memory::MemoryStore&>;
  return run_blocking(state, [memory = state.memory, work = std::move(work)]() mutable -> R {
    auto s = memory->store();
    if (!s) return Err(std::move(s).error());
    return work(**s);
  });
}

}  // namespace tessivar::memory_api
