/*
 * Holds what the memory routes share: the hop to the blocking pool, common replies and the change
 * event, and the registration of the route groups. A pool task's failure travels as false, which
 * run_blocking turns into the storage error of task_failed, so the client gets a reply instead of
 * the exception spreading.
 */
#include "memory_api/memory_api.hpp"

#include "api/http/readers.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <exception>

namespace tessivar::memory_api {

boost::asio::awaitable<bool> run_on_pool(api::AppState& state, std::function<void()> work) {
  try {
    co_await runtime::run_on_pool(*state.blocking, std::move(work));
    co_return true;
  } catch (...) { runtime::log_escaped("memory task", std::current_exception()); }
  co_return false;
}

memory::MemoryError task_failed() { return memory::storage_error("The memory task failed."); }

std::optional<api::Reply> nul_refusal(std::string_view field, std::string_view text) {
  // The view carries its own length, so a NUL in the middle is found; an empty text passes.
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return api::data_refusal(std::string(field) + ": a NUL character is not allowed");
}

api::Reply item_reply(const memory::MemoryItem& item) { return api::json_text_reply(200, json::write_compact(item)); }

void publish_changed(api::AppState& state, const std::optional<std::string>& project) {
  // Both arms are json because the conditional needs one type.
  runtime::publish(state.events, "memory.changed",
                   nlohmann::json{{"project", project ? nlohmann::json(*project) : nlohmann::json(nullptr)}});
}

// The store is never closed, so memory needs no stop step: WAL keeps the
// file whole whenever the process ends.
void register_routes(api::Router& r) {
  register_settings_routes(r);
  register_remember_routes(r);
  register_recall_routes(r);
  register_listing_routes(r);
  register_edit_routes(r);
  register_forget_routes(r);
  register_import_routes(r);
}

}  // namespace tessivar::memory_api
