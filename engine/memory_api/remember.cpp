// POST /engine/v1/memory/remember: any app stores one item, stamped with
// its own app id whatever the body says.
#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
#include "memory_api/store_task.hpp"
#include "records/api/memory.hpp"
#include "runtime/events.hpp"

namespace tessivar::memory_api {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;
using records::api::NewItem;

asio::awaitable<Reply> remember(AppState& state, const Caller& caller, Request&, NewItem body) {
  // A text the body reader should have refused, so before the switch too.
  if (auto refused = nul_refusal("content", body.content)) co_return std::move(*refused);
  if (!state.memory->enabled()) co_return memory_off();
  body.app = caller.app;
  auto item = co_await run_on_store(
      state, [body = std::move(body)](memory::MemoryStore& s) { return memory::remember(s, body); });
  if (!item) co_return api::error_reply(item.error());
  publish_changed(state, item->project);
  co_return item_reply(*item);
}

}  // namespace

void register_remember_routes(api::Router& r) { r.post("/engine/v1/memory/remember", remember); }

}  // namespace tessivar::memory_api
