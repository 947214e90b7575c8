/*
 * Forwards one request to a custom endpoint and relays its answer. The address is vetted first,
 * then the body is rewritten; an Anthropic endpoint goes to its own relay, while the rest are sent
 * from here with an ask for usage figures. An endpoint that refuses the ask gets one more try
 * without it. The final answer streams back in a reply that takes over the usage and activity
 * guards.
 */
#include "v1_api/custom_road.hpp"

#include "active_model/address.hpp"
#include "active_model/saved.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "json/value.hpp"
#include "road/answer_stream.hpp"
#include "road/forward.hpp"
#include "road/links.hpp"
#include "road/metered_body.hpp"
#include "road/rewrite.hpp"
#include "road/usage_guard.hpp"
#include "usage/meter.hpp"
#include "usage/request.hpp"

#include <boost/asio/this_coro.hpp>

#include <cassert>
#include <optional>
#include <string_view>
#include <utility>

namespace tessivar::v1_api {
namespace {

namespace asio = boost::asio;

// The vetted address to connect to, or the 403 of an address the vetting
// refused.
asio::awaitable<Result<road::Pin, api::ErrorReply>> vet(api::AppState& state, const std::string& address) {
  auto vetted = co_await road::vet_address(state, address);
  if (!vetted) co_return Err(api::error_owned(403, "endpoint_not_allowed", std::move(vetted).error()));
  auto pin = road::pin_of(*vetted);
  if (!pin)
    co_return Err(api::error_owned(403, "endpoint_not_allowed", "Could not find " + vetted->host + ": no address."));
  co_return std::move(*pin);
}

// The body as the endpoint gets it; none when the bytes are no JSON.
std::optional<nlohmann::json> endpoint_body(std::string_view bytes, const active_model::CustomEndpoint& endpoint) {
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  nlohmann::json body = std::move(*parsed);
  road::rewrite_for_endpoint(body, endpoint);
  return body;
}

}  // namespace

asio::awaitable<api::Reply> forward_to_custom(api::AppState& state, const road::RequestTags& tags,
                                              active_model::target::Custom target, std::string path,
                                              std::string body_bytes) {
  // Refers into target, which this coroutine holds by value, so it stays valid across the
  // co_awaits below.
  const active_model::CustomEndpoint& endpoint = target.endpoint;
  // One pin serves both sends, so the retry connects to the same vetted address without another
  // vetting.
  auto pin = co_await vet(state, endpoint.base_url);
  if (!pin) co_return std::move(pin).error();
  auto rewritten = endpoint_body(body_bytes, endpoint);
  if (!rewritten) co_return api::error(400, "invalid_request", "The body must be JSON.");
  nlohmann::json body = std::move(*rewritten);
  if (endpoint.protocol == active_model::Protocol::Anthropic)
    co_return co_await state.road_links->anthropic_relay(state, tags, endpoint, target.key, *pin, path,
                                                         std::move(body));

  // The ask may change the body, so it comes before the estimate and the send. A retry keeps this
  // first estimate.
  bool added_usage = usage::ask_stream_usage(body);
  std::uint64_t estimate = usage::prompt_size(body);
  std::string address = endpoint.base_url + "/" + path;
  // Taken before the send and moved into the reply at the end; an early return below releases it.
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  auto executor = co_await asio::this_coro::executor;
  auto answer = co_await road::forward_client(executor, *pin, address, target.key, body);
  if (!answer) co_return api::error_owned(502, "endpoint_error", std::string(road::kNoAnswer) + answer.error().message);

  int status = answer->stream.status();
  // Only these two statuses are looked at as a possible refusal of the usage ask; a 401 or a 500
  // goes straight to the relay below.
  if (added_usage && (status == 400 || status == 422)) {
    std::string type = road::passed_content_type(answer->stream.headers());
    std::string text = (co_await road::read_whole(std::move(answer->stream))).value_or(std::string());
    // The stream has been read by now, so this refusal is rebuilt from the text. It returns before
    // a usage guard exists, so nothing is booked for it here.
    if (!usage::mentions_stream_options(text)) {
      api::Reply refused;
      refused.status = static_cast<std::uint16_t>(status);
      refused.set_header("Content-Type", std::move(type));
      refused.body = std::move(text);
      co_return refused;
    }
    // The endpoint refuses the usage ask: once more as rewritten, without it.
    // Rebuilt from the bytes that parsed above rather than copied up front,
    // as few requests ever come back here.
    added_usage = false;
    auto retry_body = endpoint_body(body_bytes, endpoint);
    assert(retry_body);
    // Replaces the first answer, client included. A second refusal is not tried again: it goes
    // through the metered relay like another answer.
    answer = co_await road::forward_client(executor, *pin, address, target.key, *retry_body);
    if (!answer)
      co_return api::error_owned(502, "endpoint_error", std::string(road::kNoAnswer) + answer.error().message);
    status = answer->stream.status();
  }

  std::string type = road::passed_content_type(answer->stream.headers());
  // After a retry added_usage is false, so the meter is told what the final request carried.
  auto guard = road::custom_usage_guard(state, tags, endpoint,
                                        usage::StreamMeter(type, road::passed_status(status), added_usage, estimate));
  auto upstream = road::http_answer(std::move(answer->client), std::move(answer->stream));
  co_return road::metered_reply(road::passed_status(status), std::move(type), std::move(upstream), std::move(guard),
                                std::move(job));
}

}  // namespace tessivar::v1_api
