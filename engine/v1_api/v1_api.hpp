// v1_api: the OpenAI-style inference endpoint POST /v1/{*path}. Owns the
// intake (the three kinds, the request tags, the model and effort headers,
// the model target and its refusals), the local road and the custom
// endpoint road. The hosted and Anthropic Messages roads live in modules of
// their own and are reached through road::Links.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tessivar::v1_api {

inline constexpr std::string_view kChat = "chat/completions";
inline constexpr std::string_view kCompletions = "completions";
inline constexpr std::string_view kEmbeddings = "embeddings";

// The handler of POST /v1/{*path}: chat_completions with the request's parts.
boost::asio::awaitable<api::Reply> v1_proxy(api::AppState& state, const api::Caller& caller, api::Request& req);

// One inference request from its caller, the path after "/v1/", the
// headers and the body bytes (the phone link builds these itself). Every
// refusal is an error reply; never fails as a call.
boost::asio::awaitable<api::Reply> chat_completions(api::AppState& state, const api::Caller& caller, std::string path,
                                                    const std::vector<api::Header>& headers, std::string body);

void register_routes(api::Router& router);

}  // namespace tessivar::v1_api
