// anthropic_api/anthropic_road: a /v1 chat request on a custom endpoint that
// speaks the Anthropic Messages API: converted to a Messages request, sent
// to <address>/v1/messages, and answered in the OpenAI form, whole or
// streamed, metered and booked as any custom answer.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "road/forward.hpp"
#include "road/request_tags.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tessivar::active_model {
struct CustomEndpoint;
}  // namespace tessivar::active_model

namespace tessivar::anthropic_api {

// After the custom road vetted the address (`pin`), read the body and
// rewrote it; `path` as the app sent it.
boost::asio::awaitable<api::Reply> relay(api::AppState& state, const road::RequestTags& tags,
                                         const active_model::CustomEndpoint& endpoint,
                                         const std::optional<std::string>& key, const road::Pin& pin,
                                         const std::string& path, nlohmann::json body);

}  // namespace tessivar::anthropic_api
