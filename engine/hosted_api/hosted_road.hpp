// hosted_api/hosted_road: a /v1 request on the hosted models (Tessivar
// Models): the route's checks, the rewrite, and the answer metered with the
// credits the service reports.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "road/request_tags.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tessivar::hosted_api {

// The hosted id and effort the intake resolved; `note` is called once the
// route's checks pass, before the request goes out; `path` as the app sent
// it.
boost::asio::awaitable<api::Reply> hosted_chat(api::AppState& state, const road::RequestTags& tags, std::string id,
                                               std::optional<std::string> effort, road::SessionNote note,
                                               std::string path, std::string body);

}  // namespace tessivar::hosted_api
