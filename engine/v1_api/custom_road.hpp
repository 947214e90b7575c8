// v1_api/custom_road: a /v1 request on a custom endpoint the user added.
#pragma once

#include "active_model/resolution.hpp"
#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "road/request_tags.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tessivar::v1_api {

// `path` is "chat/completions" or "completions"; the body goes as the app
// sent it, without the app's headers.
boost::asio::awaitable<api::Reply> forward_to_custom(api::AppState& state, const road::RequestTags& tags,
                                                     active_model::target::Custom target, std::string path,
                                                     std::string body);

}  // namespace tessivar::v1_api
