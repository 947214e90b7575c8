/*
 * Readies a request for a custom endpoint, sends it to a pinned address and sets up the metering
 * of its answer. A caller turns the vetted address into a pin and rewrites the body, then calls
 * forward_client, which builds the POST and passes it to open_pinned for the header check and the
 * connection. The result is an open stream, to be relayed under a usage guard or read whole.
 */
#include "v1_api/custom_forward.hpp"

#include "active_model/address.hpp"
#include "active_model/saved.hpp"
#include "api/app_state.hpp"
#include "json/value.hpp"
#include "net/body.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::v1_api {
namespace {

// The cap of a default client's buffered body.
constexpr std::size_t kWholeBodyCap = 64 * 1024 * 1024;

// Refuses DEL and the control bytes other than tab: a newline (0x0A) fails, a tab (0x09) passes.
// The cast matters where char is signed: the byte 0xC3 would otherwise be negative, fall below
// 0x20 and be refused.
bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

}  // namespace

std::optional<Pin> pin_of(const active_model::VettedAddress& vetted) {
  if (vetted.resolved.empty()) return std::nullopt;
  return Pin{vetted.host, vetted.resolved.front().text()};
}

void rewrite_model_and_effort(nlohmann::json& body, std::string_view model, std::optional<std::string_view> effort) {
  if (!body.is_object()) return;
  body["model"] = std::string(model);
  // Both go even when no effort is given, so the app's own values do not reach the endpoint.
  body.erase("chat_template_kwargs");
  body.erase("reasoning_effort");
  if (effort) body["reasoning_effort"] = std::string(*effort);
}

void rewrite_for_endpoint(nlohmann::json& body, const active_model::CustomEndpoint& endpoint) {
  // A Messages endpoint's effort goes into its own request conversion.
  std::optional<std::string_view> effort;
  // An empty effort still removes the app's reasoning_effort. The view points into endpoint, which
  // outlives the call below.
  if (endpoint.effort && endpoint.protocol == active_model::Protocol::OpenAi) effort = *endpoint.effort;
  rewrite_model_and_effort(body, endpoint.model, effort);
}

boost::asio::awaitable<Result<OpenAnswer, net::HttpError>> open_pinned(boost::asio::any_io_executor executor,
                                                                      const Pin& pin, net::HttpRequest request,
                                                                      std::chrono::milliseconds total) {
  // A stored key is the user's text: a line break in it would start a
  // header of its own.
  for (const auto& header : request.headers) {
    // Checked before a client exists, so a bad value opens no connection. The message names the
    // header but not its value, which may hold the key.
    if (!header_value_ok(header.value))
      co_return Err(net::HttpError{net::HttpErrorKind::kTransfer,
                                   "The " + header.name + " header holds a byte that cannot be sent."});
  }
  auto built =
      net::ClientBuilder().pin(pin.host, pin.address).no_redirects().total_timeout(total).build(std::move(executor));
  if (!built) co_return Err(std::move(built).error());
  auto client = std::make_unique<net::HttpClient>(std::move(*built));
  auto stream = co_await client->open(std::move(request));
  if (!stream) co_return Err(std::move(stream).error());
  // OpenAnswer declares the stream after the client, so the stream is destroyed first.
  co_return OpenAnswer{std::move(client), std::move(*stream)};
}

// The pin, key and body are references, so the caller must keep them alive until the awaited call
// ends.
boost::asio::awaitable<Result<OpenAnswer, net::HttpError>> forward_client(boost::asio::any_io_executor executor,
                                                                         const Pin& pin, std::string address,
                                                                         const std::optional<std::string>& key,
                                                                         const nlohmann::json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers.push_back({"Content-Type", "application/json"});
  if (key) request.headers.push_back({"Authorization", "Bearer " + *key});
  request.body = json::write_compact(body);
  co_return co_await open_pinned(std::move(executor), pin, std::move(request));
}

usage_api::UsageGuard usage_guard_for(api::AppState& state, const llm_api::RequestTags& tags, std::string model,
                                      usage_api::UsageSource source, usage::StreamMeter meter) {
  return usage_api::UsageGuard(usage_api::UsageRecord{
      .app = tags.app,
      .model = std::move(model),
      .meter = std::move(meter),
      .source = std::move(source),
      .book = state.usage,
      .events = state.events,
      .run = tags.run,
      .label = tags.label,
      .task = tags.task,
  });
}

usage_api::UsageGuard custom_usage_guard(api::AppState& state, const llm_api::RequestTags& tags,
                                         const active_model::CustomEndpoint& endpoint, usage::StreamMeter meter) {
  // A model m1 is booked as custom:m1, while the source keeps the bare m1.
  return usage_guard_for(state, tags, "custom:" + endpoint.model,
                         usage_api::source::Custom{endpoint.model, endpoint.base_url}, std::move(meter));
}

boost::asio::awaitable<std::optional<std::string>> read_whole(net::HttpStream& stream) {
  auto body = co_await net::read_body(stream, net::BodyLimits{std::nullopt, kWholeBodyCap, false});
  // The reason of a failed read is dropped; the caller learns only that there is no whole body.
  if (!body) co_return std::nullopt;
  co_return std::move(body->bytes);
}

}  // namespace tessivar::v1_api
