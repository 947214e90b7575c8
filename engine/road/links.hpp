// road/links: the calls the /v1 intake and its roads make into modules they
// may not include (feature modules stay apart): the hosted road, the road of
// Anthropic Messages endpoints, and llm_api's access refresh and status
// announcement; and what the phone link asks of the inference modules: the
// /v1 dispatcher, the model choices and the LLM status. main::build_state
// fills the table from those modules; a new road is one member here and one
// line there.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "road/request_tags.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::active_model {
struct CustomEndpoint;
}  // namespace tessivar::active_model

namespace tessivar::road {

struct Pin;

struct Links {
  // The hosted models (hosted_api): the id and effort the intake resolved,
  // the session note it built; `path` as the app sent it.
  boost::asio::awaitable<api::Reply> (*hosted_chat)(api::AppState& state, const RequestTags& tags, std::string id,
                                                    std::optional<std::string> effort, SessionNote note,
                                                    std::string path, std::string body) = nullptr;
  // A custom endpoint that speaks the Anthropic Messages API
  // (anthropic_api), after the custom road vetted its address (`pin`), read
  // the body and rewrote it; `path` as the app sent it.
  boost::asio::awaitable<api::Reply> (*anthropic_relay)(api::AppState& state, const RequestTags& tags,
                                                        const active_model::CustomEndpoint& endpoint,
                                                        const std::optional<std::string>& key, const Pin& pin,
                                                        const std::string& path, nlohmann::json body) = nullptr;
  // Refreshes the stored custom endpoint access (llm_api); unless `force`,
  // not within the window of the last good check.
  boost::asio::awaitable<void> (*refresh_custom_access)(api::AppState& state, bool force) = nullptr;
  // Builds the LLM status (llm_api), publishes it as "llm.changed" and
  // hands it back.
  boost::asio::awaitable<nlohmann::json> (*announce_llm_status)(api::AppState& state) = nullptr;
  // One inference request as /v1 takes it (v1_api), for the phone's chats.
  boost::asio::awaitable<api::Reply> (*chat_completions)(api::AppState& state, const api::Caller& caller,
                                                         std::string path, const std::vector<api::Header>& headers,
                                                         std::string body) = nullptr;
  // The model choices and the LLM status (llm_api), for the phone's list.
  boost::asio::awaitable<nlohmann::json> (*list_choices)(api::AppState& state) = nullptr;
  boost::asio::awaitable<nlohmann::json> (*llm_status)(api::AppState& state) = nullptr;
};

}  // namespace tessivar::road
