// anthropic/reply: a whole Messages answer and an endpoint's error answer
// turned into the OpenAI-style bodies apps expect, and the two mappings the
// stream conversion shares with them (stop reason, usage).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::anthropic {

// `append_closing_tag`: the app did not list "</invoke>" among its stops
// (no_invoke_end_tag), so a stop on it puts the tag back into the text.
nlohmann::json to_chat_completion(const nlohmann::json& answer, std::string_view model, bool append_closing_tag);

std::string finish_reason(std::optional<std::string_view> stop_reason);

nlohmann::json openai_usage(const nlohmann::json& usage);

// {"error": {"message", "type", "code"}} from the endpoint's status and its
// answer text (empty when it could not be read).
nlohmann::json to_error_reply(int status, std::string_view body);

// Whole seconds since 1970 now, 0 before.
std::uint64_t unix_seconds();

}  // namespace tessivar::anthropic
