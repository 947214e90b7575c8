// v1_api/custom_forward: the pieces of the road to a custom endpoint that
// both of its protocols share: the body rewrite, and one pinned request per
// send. Every custom endpoint client connects only to an address the vetting
// checked (so no second name lookup can answer with this machine or a local
// network) and follows no redirect; certificate and host-name checks stay on.
#pragma once

#include "base/result.hpp"
#include "llm_api/request_tags.hpp"
#include "net/http_client.hpp"
#include "usage_api/usage_guard.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::active_model {
struct CustomEndpoint;
struct VettedAddress;
}  // namespace tessivar::active_model

namespace tessivar::api {
struct AppState;
}  // namespace tessivar::api

namespace tessivar::v1_api {

// The start of the 502 when a custom endpoint sends no answer head; the
// transfer's own error follows.
inline constexpr std::string_view kNoAnswer = "The custom endpoint did not answer: ";

// Where a request to a vetted endpoint connects: the host of its address
// and one IP address that host was vetted to.
struct Pin {
  std::string host;
  std::string address;
};

// The pin of a vetted address: its first resolved address. None when the
// vetting found no address, as a connection would then have to look the
// name up again.
std::optional<Pin> pin_of(const active_model::VettedAddress& vetted);

// An answer head with its body still to come; the client that runs the
// transfer travels with it.
struct OpenAnswer {
  std::unique_ptr<net::HttpClient> client;
  net::HttpStream stream;
};

// For an object body: "model" set to `model`, "chat_template_kwargs" and
// "reasoning_effort" gone, and `effort` (when given) as "reasoning_effort".
// Any other JSON value passes unchanged.
void rewrite_model_and_effort(nlohmann::json& body, std::string_view model, std::optional<std::string_view> effort);

// The body as the endpoint gets it: the endpoint's model, and for an
// OpenAI-style endpoint its own effort.
void rewrite_for_endpoint(nlohmann::json& body, const active_model::CustomEndpoint& endpoint);

// A fresh client for this one request, pinned and without redirects, and
// the answer head. `total` bounds the whole exchange, body included; zero
// (the forwarding road) sets no limit of the engine's own.
boost::asio::awaitable<Result<OpenAnswer, net::HttpError>> open_pinned(boost::asio::any_io_executor executor,
                                                                      const Pin& pin, net::HttpRequest request,
                                                                      std::chrono::milliseconds total = {});

// POST of `body` as compact JSON to `address`, the key (when there is one)
// as a Bearer token. No header of the app's is passed on.
boost::asio::awaitable<Result<OpenAnswer, net::HttpError>> forward_client(boost::asio::any_io_executor executor,
                                                                         const Pin& pin, std::string address,
                                                                         const std::optional<std::string>& key,
                                                                         const nlohmann::json& body);

// The usage guard of one relayed answer, tagged as the request.
usage_api::UsageGuard usage_guard_for(api::AppState& state, const llm_api::RequestTags& tags, std::string model,
                                      usage_api::UsageSource source, usage::StreamMeter meter);

// The usage guard of a custom endpoint's answer: booked as
// "custom:<endpoint model>", priced by the endpoint's model and address.
usage_api::UsageGuard custom_usage_guard(api::AppState& state, const llm_api::RequestTags& tags,
                                         const active_model::CustomEndpoint& endpoint, usage::StreamMeter meter);

// The rest of an answer's body, up to the client's cap; none when it could
// not be read whole.
boost::asio::awaitable<std::optional<std::string>> read_whole(net::HttpStream& stream);

}  // namespace tessivar::v1_api
