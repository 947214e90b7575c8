// usage/request: what the meters learn from OpenAI-style requests and from
// providers' usage reports. Asks a streaming request for its usage report,
// estimates a prompt's tokens, tells a refusal of that ask, and reads a
// report in the OpenAI and the Anthropic shape.
#pragma once

#include "usage/counts.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::usage {

// Adds stream_options.include_usage to a streaming request that lacks it;
// true when the body changed (the client then must not see the report).
bool ask_stream_usage(nlohmann::json& body);

// About four bytes of compact JSON per token, over messages, prompt and
// tools.
std::uint64_t prompt_size(const nlohmann::json& body);

// Whether an endpoint's error text is about the usage ask, so the request
// goes once more as the app sent it.
bool mentions_stream_options(std::string_view error_text);

// nullopt unless the report has prompt_tokens or input_tokens; cache and
// reasoning counts are capped at the totals they are part of.
std::optional<UsageCounts> read_provider_usage(const nlohmann::json& usage);

}  // namespace tessivar::usage
