#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
#include "memory/import.hpp"
#include "prefs/pref_file.hpp"
#include "records/api/memory.hpp"

namespace tessivar::memory_api {
namespace {

namespace asio = boost::asio;
namespace mi = memory::import;

// One event whatever the counts: the first project touched, or null.
std::optional<std::string> first_project(const std::vector<std::string>& projects) {
  return projects.empty() ? std::nullopt : std::optional<std::string>(projects.front());
}

// The store, then the work with it, on the blocking pool.
template <class F>
auto with_store(api::AppState& state, F work) {
  return run_blocking(state, [work = std::move(work)]() mutable -> std::invoke_result_t<F&, memory::MemoryStore&> {
    auto store = memory::store();
    if (!store) return Err(std::move(store).error());
    return work(**store);
  });
}

// The switch is not asked: a preview writes nothing.
asio::awaitable<api::Reply> preview_import(api::AppState& state, const api::Caller&, api::Request&,
                                           records::api::PreviewRequest body) {
  auto preview = co_await with_store(
      state, [body = std::move(body)](memory::MemoryStore& store) { return mi::preview(store, body); });
  if (!preview) co_return error_reply(preview.error());
  co_return prefs::record_reply(*preview);
}

asio::awaitable<api::Reply> apply_import(api::AppState& state, const api::Caller&, api::Request&,
                                         records::api::ImportRequest body) {
  if (!read_enabled()) co_return memory_off();
  auto result = co_await with_store(state, [body = std::move(body)](memory::MemoryStore& store) mutable {
    return mi::apply_import(store, std::move(body));
  });
  if (!result) co_return error_reply(result.error());
  publish_changed(state, first_project(result->projects));
  co_return prefs::record_reply(*result);
}

asio::awaitable<api::Reply> list_imports(api::AppState& state, const api::Caller&, api::Request&) {
  auto batches = co_await with_store(state, [](memory::MemoryStore& store) { return mi::list_batches(store); });
  if (!batches) co_return error_reply(batches.error());
  co_return api::json_reply(json::to_value(mi::ImportList{std::move(*batches)}));
}

asio::awaitable<api::Reply> undo_import(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  auto undone = co_await with_store(
      state, [id = std::move(id)](memory::MemoryStore& store) { return mi::undo_batch(store, id); });
  if (!undone) co_return error_reply(undone.error());
  publish_changed(state, first_project(undone->projects));
  co_return prefs::record_reply(*undone);
}

// The text is written here, after the store's lock is released.
asio::awaitable<api::Reply> export_memory(api::AppState& state, const api::Caller&, api::Request&) {
  auto file = co_await with_store(state, [](memory::MemoryStore& store) { return mi::export_all(store); });
  if (!file) co_return error_reply(file.error());
  co_return prefs::record_reply(*file);
}

}  // namespace

void register_import_routes(api::Router& r) {
  r.post("/engine/v1/memory/import/preview", preview_import).access(api::hub_only());
  r.post("/engine/v1/memory/import", apply_import).access(api::hub_only());
  r.get("/engine/v1/memory/imports", list_imports).access(api::hub_only());
  r.del("/engine/v1/memory/imports/{id}", undo_import).access(api::hub_only());
  r.get("/engine/v1/memory/export", export_memory).access(api::hub_only());
}

}  // namespace tessivar::memory_api
