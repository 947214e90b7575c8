// POST /engine/v1/memory/recall: any app asks for the items that fit a
// question; obeys the memory switch. Publishes nothing, though use counts
// change.
#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
#include "memory/recall.hpp"
#include "memory_api/store_task.hpp"
#include "records/api/memory.hpp"

namespace tessivar::memory_api {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;
using records::api::RecallQuery;

asio::awaitable<Reply> recall(AppState& state, const Caller&, Request&, RecallQuery body) {
  if (!state.memory->enabled()) co_return memory_off();
  auto result = co_await run_on_store(
      state, [body = std::move(body)](memory::MemoryStore& s) { return memory::recall(s, body); });
  if (!result) co_return api::error_reply(result.error());
  co_return api::json_text_reply(200, memory::write_recall_result(*result));
}

}  // namespace

void register_recall_routes(api::Router& r) { r.post("/engine/v1/memory/recall", recall); }

}  // namespace tessivar::memory_api
