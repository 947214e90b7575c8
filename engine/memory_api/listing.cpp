// GET /engine/v1/memory/projects and GET /engine/v1/memory/items: any app
// reads what the memory holds, memory on or off. Both replies are built as
// values, so their keys come out in alphabetical order.
#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
#include "memory/listing.hpp"
#include "memory_api/store_task.hpp"
#include "records/memory.hpp"

namespace tessivar::memory_api {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

asio::awaitable<Reply> list_projects(AppState& state, const Caller&, Request&) {
  auto projects = co_await run_on_store(state, [](memory::MemoryStore& s) { return memory::list_projects(s); });
  if (!projects) co_return api::error_reply(projects.error());
  co_return api::json_text_reply(200, memory::write_projects(*projects));
}

asio::awaitable<Reply> list_items(AppState& state, const Caller&, Request& req) {
  auto query = records::read_items_query(req.query);
  if (!query) co_return api::query_refusal(query.error());
  auto items = co_await run_on_store(
      state, [query = std::move(*query)](memory::MemoryStore& s) { return memory::list_items(s, query); });
  if (!items) co_return api::error_reply(items.error());
  co_return api::json_text_reply(200, memory::write_items(*items));
}

}  // namespace

void register_listing_routes(api::Router& r) {
  r.get("/engine/v1/memory/projects", list_projects);
  r.get("/engine/v1/memory/items", list_items);
}

}  // namespace tessivar::memory_api
