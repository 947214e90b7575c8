/*
 * Serves the usage book and the price list as JSON. Reading and resetting both answer with the
 * same view of the book; the reset also publishes an event before it answers. The price reply
 * needs no state and is built from the price table on each request. The handlers are private to
 * the file and are reached through register_routes.
 */
#include "usage_api/usage_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "prices/prices.hpp"
#include "runtime/runtime.hpp"
#include "usage/book.hpp"

namespace tessivar::usage_api {

namespace asio = boost::asio;

namespace {

// Tests presence, not value: a price of 0 goes out as 0.0, and only an absent one as null.
nlohmann::json number_or_null(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json row_value(const prices::PriceRow& row) {
  nlohmann::json long_context = nullptr;
  if (row.long_context)
    long_context = {{"threshold", row.long_context->threshold},
                    {"input", row.long_context->input},
                    {"output", row.long_context->output}};
  return {{"id", row.id},
          {"provider", row.provider},
          {"name", row.name},
          {"input", row.input},
          {"output", row.output},
          {"cacheRead", number_or_null(row.cache_read)},
          {"cacheWrite", number_or_null(row.cache_write)},
          {"longContext", std::move(long_context)},
          {"source", row.source},
          {"note", row.note ? nlohmann::json(*row.note) : nlohmann::json(nullptr)}};
}

asio::awaitable<api::Reply> get_usage(api::AppState& state, const api::Caller&, api::Request&) {
  co_return api::json_reply(usage::view(*state.usage));
}

// The result of the write is dropped, so the event and the view go out even when the file could
// not be written.
asio::awaitable<api::Reply> reset_usage(api::AppState& state, const api::Caller&, api::Request&) {
  auto book = state.usage;
  // The reset writes the file at once: file work, so on the blocking pool.
  if (state.blocking != nullptr)
    (void)co_await runtime::on_pool(*state.blocking, [book] { return usage::reset(*book).ok(); });
  else (void)usage::reset(*book);
  // Published once the reset has finished, so a listener that reads the book on this event does
  // not get the old totals.
  runtime::publish(state.events, "usage.changed", nlohmann::json::object());
  co_return api::json_reply(usage::view(*book));
}

asio::awaitable<api::Reply> get_prices(api::AppState&, const api::Caller&, api::Request&) {
  co_return api::json_reply(prices_value());
}

}  // namespace

nlohmann::json prices_value() {
  nlohmann::json rows = nlohmann::json::array();
  for (const prices::PriceRow& row : prices::table()) rows.push_back(row_value(row));
  return {{"asOf", prices::kAsOf}, {"bedrockRegional", prices::kBedrockRegional}, {"prices", std::move(rows)}};
}

void register_routes(api::Router& r) {
  r.get("/engine/v1/usage", get_usage);
  r.del("/engine/v1/usage", reset_usage).access(api::hub_only());
  r.get("/engine/v1/prices", get_prices);
}

}  // namespace tessivar::usage_api
