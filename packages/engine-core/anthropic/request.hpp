// anthropic/request: an app's OpenAI-style chat request turned into a request
// of the Anthropic Messages protocol, and the addresses of such an endpoint.
// The conversion repairs conversations the protocol would refuse (unpaired
// tool calls, turns out of order, a missing first user turn) rather than
// failing; it keeps no state.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::anthropic {

// The Messages API version every request to such an endpoint names.
inline constexpr std::string_view kApiVersion = "2023-06-01";
inline constexpr std::string_view kInvokeEndTag = "</invoke>";
inline constexpr std::string_view kNoMessages = "The request has no messages.";

// `model` is the endpoint's model name (the request's own is not read);
// `effort` is sent unchanged when given. The only error is kNoMessages.
Result<nlohmann::json, std::string> to_messages_request(const nlohmann::json& body, std::string_view model,
                                                        const std::optional<std::string>& effort);

std::string messages_url(std::string_view base);
std::string models_url(std::string_view base);

// The request's own stop texts: "stop" as one string or an array; other
// values and blank texts dropped, the rest untrimmed and in order.
std::vector<std::string> stop_sequences(const nlohmann::json& body);

// The steps of the conversion, open to their tests.
std::string content_text(const nlohmann::json& content);
std::string clean_tool_id(std::string_view id);
nlohmann::json text_block(std::string text);
void push_message(nlohmann::json& messages, std::string_view role, nlohmann::json blocks);
std::optional<nlohmann::json> convert_content_part(const nlohmann::json& part);
std::optional<nlohmann::json> convert_tool(const nlohmann::json& tool);
std::vector<std::string> tool_use_ids(const nlohmann::json& message);
nlohmann::json missing_tool_results(const std::vector<std::string>& ids, const std::vector<std::string>& answered);
void mark_cache(nlohmann::json& object);
// The stable-sort order of one message's blocks: tool results first.
bool tool_results_first(const nlohmann::json& a, const nlohmann::json& b);

// Empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace tessivar::anthropic
