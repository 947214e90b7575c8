/*
 * Turns a chat request into one POST on the pinned address and its answer back into a chat reply.
 * A wrong path or a body that does not convert is refused before any network work. After that the
 * endpoint's status and the app's stream flag choose the ending: a converted error, a whole answer
 * converted in memory, or a live stream converted as it is read. Only the last two create a usage
 * guard, so a failed request books nothing here.
 */
#include "anthropic_api/anthropic_road.hpp"

#include "active_model/saved.hpp"
#include "anthropic/reply.hpp"
#include "anthropic/request.hpp"
#include "anthropic/stream.hpp"
#include "anthropic_api/relay.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "json/value.hpp"
#include "road/answer_stream.hpp"
#include "road/metered_body.hpp"
#include "road/usage_guard.hpp"
#include "usage/request.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tessivar::anthropic_api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kChatOnly =
    "This endpoint uses the Anthropic Messages API, which only has chat. Use /v1/chat/completions.";
constexpr std::string_view kNotMessages = "The endpoint did not return a Messages API answer.";

// Only a JSON boolean counts: 1, "true" and null all read as false. The type check comes before
// get<bool>, which throws on other types.
bool is_true(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// True for {"stream_options": {"include_usage": true}}; a null stream_options gives false, since
// is_true rejects anything but an object.
bool asks_usage(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  auto options = body.find("stream_options");
  return options != body.end() && is_true(*options, "include_usage");
}

}  // namespace

// `state`, `tags` and `endpoint` are read again after the co_awaits, so the caller must keep them
// alive until this coroutine ends.
asio::awaitable<api::Reply> relay(api::AppState& state, const road::RequestTags& tags,
                                  const active_model::CustomEndpoint& endpoint, const std::optional<std::string>& key,
                                  const road::Pin& pin, const std::string& path, nlohmann::json body) {
  if (path != "chat/completions") co_return api::error(404, "not_supported", kChatOnly);
  bool streamed = is_true(body, "stream");
  bool usage_asked = asks_usage(body);
  auto request_body = anthropic::to_messages_request(body, endpoint.model, endpoint.effort);
  if (!request_body) co_return api::error_owned(400, "invalid_request", std::move(request_body).error());
  // Measured on the app's own body, not on the converted one.
  std::uint64_t estimate = usage::prompt_size(body);
  bool tool_text = anthropic::no_invoke_end_tag(body);

  net::HttpRequest request;
  request.method = "POST";
  request.url = anthropic::messages_url(endpoint.base_url);
  request.headers.push_back({"anthropic-version", std::string(anthropic::kApiVersion)});
  if (key) request.headers.push_back({"x-api-key", *key});
  request.headers.push_back({"Content-Type", "application/json"});
  request.credentials = key.has_value();
  request.body = json::write_compact(*request_body);

  // Ends with this coroutine for errors and whole answers; a stream takes it along into the reply,
  // so it lasts beyond the return.
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  auto answer = co_await road::open_pinned(co_await asio::this_coro::executor, pin, std::move(request));
  if (!answer) co_return api::error_owned(502, "endpoint_error", std::string(road::kNoAnswer) + answer.error().message);

  int status = answer->stream.status();
  if (status < 200 || status > 299) {
    // An error body that cannot be read becomes empty text, so the app still gets an error reply
    // built from the status.
    std::string text = (co_await road::read_whole(std::move(answer->stream))).value_or(std::string());
    co_return api::json_reply(anthropic::to_error_reply(status, text), road::passed_status(status));
  }

  if (!streamed) {
    // Stays empty both when the read breaks off and when the text is not JSON; either way the app
    // gets the same 502, before a usage guard exists.
    std::optional<nlohmann::json> parsed;
    if (auto text = co_await road::read_whole(std::move(answer->stream))) {
      if (auto value = json::parse(*text)) parsed = std::move(*value);
    }
    if (!parsed) co_return api::error(502, "endpoint_error", kNotMessages);
    std::string completion = json::write_compact(anthropic::to_chat_completion(*parsed, endpoint.model, tool_text));
    // The meter is given the type and status of the converted reply, because that is the body it
    // will read.
    auto guard =
        road::custom_usage_guard(state, tags, endpoint, usage::StreamMeter("application/json", 200, false, estimate));
    api::Reply reply;
    reply.set_header("Content-Type", "application/json");
    reply.stream = road::reply_body(answer_stream(std::move(completion), std::move(guard)));
    co_return reply;
  }

  auto guard = road::custom_usage_guard(state, tags, endpoint,
                                        usage::StreamMeter("text/event-stream", 200, !usage_asked, estimate));
  anthropic::StreamState converter(endpoint.model);
  converter.append_closing_tag = tool_text;
  auto upstream = road::http_answer(std::move(answer->client), std::move(answer->stream));
  // Conversion sits inside the metering: the meter sees the converted chunks, not the endpoint's
  // own events.
  auto translated = translating_stream(std::move(upstream), std::move(converter));
  co_return road::metered_reply(200, "text/event-stream", std::move(translated), std::move(guard), std::move(job));
}

}  // namespace tessivar::anthropic_api
