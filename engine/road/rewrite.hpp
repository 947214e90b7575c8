// road/rewrite: the body rewrites of the roads, side by side: the local
// runtime gets the engine's model name and an effort word it understands;
// a remote endpoint gets its own model name and the effort as it is.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::active_model {
struct CustomEndpoint;
}  // namespace tessivar::active_model

namespace tessivar::road {

// For an object body sent to the local runtime: "model" set to `model`,
// "chat_template_kwargs" gone, and "reasoning_effort" always set: "none"
// when the effort is off or missing or the app turned thinking off, "high"
// for "max" and "xhigh", else the effort. Any other JSON value passes
// unchanged.
void rewrite_for_local(nlohmann::json& body, std::string_view model, const std::optional<std::string>& effort);

// For an object body sent to a remote road: "model" set to `model`,
// "chat_template_kwargs" and "reasoning_effort" gone, and `effort` (when
// given) as "reasoning_effort". Any other JSON value passes unchanged.
void rewrite_for_remote(nlohmann::json& body, std::string_view model, std::optional<std::string_view> effort);

// The body as a custom endpoint gets it: the endpoint's model, and for an
// OpenAI-style endpoint its own effort.
void rewrite_for_endpoint(nlohmann::json& body, const active_model::CustomEndpoint& endpoint);

}  // namespace tessivar::road
