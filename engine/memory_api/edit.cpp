// PUT /engine/v1/memory/items/{id}: the hub alone corrects one item, memory
// on or off. The router reads the body before the caller is checked, so an
// unreadable body is refused first.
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
  if (body.content) {
    if (auto refused = nul_refusal("content", *body.content)) co_return std::move(*refused);
  }
  auto item = co_await run_on_store(state, [id = std::string(req.param("id")), body = std::move(body)](
                                               memory::MemoryStore& s) { return memory::update_item(s, id, body); });
  if (!item) co_return api::error_reply(item.error());
  publish_changed(state, item->project);
  co_return item_reply(*item);
}

}  // namespace

void register_edit_routes(api::Router& r) { r.put("/engine/v1/memory/items/{id}", put_item).access(api::hub_only()); }

}  // namespace tessivar::memory_api
