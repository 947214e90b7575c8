/*
 * Serves the hub's import preview, import, batch list, undo and export over the memory store. Each
 * handler packs its arguments into a Work closure and hands it to answer, which runs it against
 * the store, turns a failure into an error reply, publishes the change event if the closure asked
 * for one, and sends the body with 200. Only the import handler checks the memory switch.
 */
#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
#include "json/value.hpp"
#include "memory/import.hpp"
#include "memory_api/store_task.hpp"
#include "records/api/memory.hpp"

#include <functional>

namespace tessivar::memory_api {
namespace {

namespace asio = boost::asio;
namespace mi = memory::import;

// What one route's store work gives back: the reply's body (written after
// the store's lock is released) and, for the routes that change items, the
// project the event names.
struct Done {
  std::string body;
  bool changed = false;
  std::optional<std::string> project;
};
using Work = std::function<memory::MemoryResult<Done>(memory::MemoryStore&)>;

Done unchanged(std::string body) { return {std::move(body), false, std::nullopt}; }

// One event whatever the counts: the first project touched, or null.
Done changed(std::string body, const std::vector<std::string>& projects) {
  // An empty list still publishes, with a null project; a list of "a" and "b" publishes once,
  // naming "a".
  return {std::move(body), true, projects.empty() ? std::nullopt : std::optional<std::string>(projects.front())};
}

// Every import route's work runs through this one wait on the blocking
// pool, so the route file instantiates it once.
asio::awaitable<api::Reply> answer(api::AppState& state, Work work) {
  auto done = co_await run_on_store(state, std::move(work));
  // A failure leaves before the publish, so a refused import or undo announces nothing.
  if (!done) co_return api::error_reply(done.error());
  if (done->changed) publish_changed(state, done->project);
  co_return api::json_text_reply(200, std::move(done->body));
}

// Serializes within the store work, so answer handles one Done type whatever R is. The result is
// marked unchanged, so preview and export publish no event.
template <class R>
memory::MemoryResult<Done> compact(memory::MemoryResult<R> result) {
  if (!result) return Err(std::move(result).error());
  return unchanged(json::write_compact(*result));
}

// The switch is not asked: a preview writes nothing.
asio::awaitable<api::Reply> preview_import(api::AppState& state, const api::Caller&, api::Request&,
                                           records::api::PreviewRequest body) {
  // A plain return: this function is no coroutine and passes on answer's awaitable. The body is
  // moved into the closure, which answer's frame owns, because this function's own parameters may
  // be gone before the work runs.
  return answer(state,
                [body = std::move(body)](memory::MemoryStore& store) { return compact(mi::preview(store, body)); });
}

asio::awaitable<api::Reply> apply_import(api::AppState& state, const api::Caller&, api::Request&,
                                         records::api::ImportRequest body) {
  // Checked before any store work starts. This co_return makes the handler a coroutine, hence the
  // co_await on answer below.
  if (!state.memory->enabled()) co_return memory_off();
  co_return co_await answer(state,
                            [body = std::move(body)](memory::MemoryStore& store) mutable -> memory::MemoryResult<Done> {
                              // Moving the body out needs the mutable lambda and leaves the
                              // capture spent, so the closure can do its work just once.
                              auto result = mi::apply_import(store, std::move(body));
                              if (!result) return Err(std::move(result).error());
                              return changed(json::write_compact(*result), result->projects);
                            });
}

asio::awaitable<api::Reply> list_imports(api::AppState& state, const api::Caller&, api::Request&) {
  return answer(state, [](memory::MemoryStore& store) -> memory::MemoryResult<Done> {
    auto batches = mi::list_batches(store);
    if (!batches) return Err(std::move(batches).error());
    return unchanged(json::write_compact(json::to_value(mi::ImportList{std::move(*batches)})));
  });
}

asio::awaitable<api::Reply> undo_import(api::AppState& state, const api::Caller&, api::Request& req) {
  // The id is copied into the closure before answer starts, so the store work holds no view into
  // the request.
  return answer(state, [id = std::string(req.param("id"))](memory::MemoryStore& store) -> memory::MemoryResult<Done> {
    auto undone = mi::undo_batch(store, id);
    if (!undone) return Err(std::move(undone).error());
    return changed(json::write_compact(*undone), undone->projects);
  });
}

asio::awaitable<api::Reply> export_memory(api::AppState& state, const api::Caller&, api::Request&) {
  return answer(state, [](memory::MemoryStore& store) { return compact(mi::export_all(store)); });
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
