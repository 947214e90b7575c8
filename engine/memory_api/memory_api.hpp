// memory_api: the memory routes. Each reads its body or query and the
// caller first, makes its own checks, then runs its store work as one task
// on the blocking pool (run_blocking) and answers a failure through
// error_reply. The store and the memory switch are AppState's `memory`.
#pragma once

#include "api/app_state.hpp"
#include "api/fwd.hpp"
#include "api/http/error_reply.hpp"
#include "memory/memory.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tessivar::memory_api {

void register_routes(api::Router& router);
// The groups of routes, each in its own file.
void register_settings_routes(api::Router& router);
void register_remember_routes(api::Router& router);
void register_recall_routes(api::Router& router);
void register_listing_routes(api::Router& router);
void register_edit_routes(api::Router& router);
void register_forget_routes(api::Router& router);
void register_import_routes(api::Router& router);

// What a memory task that threw or was cancelled answers with.
memory::MemoryError task_failed();

// Runs `work` on the blocking pool and waits for it; false when it threw
// or the wait was cancelled. Not a template, so route files do not compile
// the pool hop each.
boost::asio::awaitable<bool> run_on_pool(api::AppState& state, std::function<void()> work);

// Runs `work` (returning a memory::MemoryResult) on the blocking pool and
// waits for it; a task that throws or is cancelled becomes "storage".
template <class F>
auto run_blocking(api::AppState& state, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<R> done;
  // The frame, and `done` with it, lives until the pool task has ended.
  bool ran = co_await run_on_pool(state, [&done, &work] { done.emplace(work()); });
  if (!ran || !done) co_return R(Err(task_failed()));
  co_return std::move(*done);
}

// The one answer of the routes that obey the switch while memory is off.
api::ErrorReply memory_off();

// The 422 of a body whose memory text holds U+0000: no stored text may
// (the database's text functions and the project file would each cut or
// carry it differently). Nothing when the text has none.
std::optional<api::Reply> nul_refusal(std::string_view field, std::string_view text);

// 200 with the item alone, compact, keys in declaration order.
api::Reply item_reply(const memory::MemoryItem& item);

// memory.changed with {"project": <key or null>}.
void publish_changed(api::AppState& state, const std::optional<std::string>& project);

}  // namespace tessivar::memory_api
