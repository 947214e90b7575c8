// PUT and DELETE /engine/v1/memory/items/{id}: the hub alone corrects or
// removes one item, memory on or off. The router reads the PUT body before
// the caller is checked, so an unreadable body is refused first.
#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
#include "memory/edit.hpp"
#include "memory_api/store_task.hpp"
#include "records/api/memory.hpp"

namespace tessivar::memory_api {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;
using records::api::Patch;

asio::awaitable<Reply> put_item(AppState& state, const Caller&, Request& req, Patch body) {
  auto item = co_await run_on_store(state, [id = std::string(req.param("id")), body = std::move(body)](
                                               memory::MemoryStore& s) { return memory::update_item(s, id, body); });
  if (!item) co_return error_reply(item.error());
  publish_changed(state, item->project);
  co_return item_reply(*item);
}

asio::awaitable<Reply> delete_item(AppState& state, const Caller&, Request& req) {
  auto item = co_await run_on_store(
      state, [id = std::string(req.param("id"))](memory::MemoryStore& s) { return memory::forget_item(s, id); });
  if (!item) co_return error_reply(item.error());
  publish_changed(state, item->project);
  co_return api::empty_reply(204);
}

}  // namespace

void register_edit_routes(api::Router& r) {
  r.put("/engine/v1/memory/items/{id}", put_item).access(api::hub_only());
  r.del("/engine/v1/memory/items/{id}", delete_item).access(api::hub_only());
}

}  // namespace tessivar::memory_api
