// DELETE /engine/v1/memory/items/{id}: the hub alone forgets one item,
// memory on or off; the items it had replaced are current again.
#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
#include "memory/edit.hpp"
#include "memory_api/store_task.hpp"

namespace tessivar::memory_api {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

asio::awaitable<Reply> delete_item(AppState& state, const Caller&, Request& req) {
  auto item = co_await run_on_store(
      state, [id = std::string(req.param("id"))](memory::MemoryStore& s) { return memory::forget_item(s, id); });
  if (!item) co_return api::error_reply(item.error());
  publish_changed(state, item->project);
  co_return api::empty_reply(204);
}

}  // namespace

void register_forget_routes(api::Router& r) {
  r.del("/engine/v1/memory/items/{id}", delete_item).access(api::hub_only());
}

}  // namespace tessivar::memory_api
