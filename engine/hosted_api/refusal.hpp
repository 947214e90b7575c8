// hosted_api/refusal: a refused request to the maker's hosted services as
// the apps see it: one status and an error object with a snake_case code and
// a sentence for the user (read by road/backend). Owns the refusal reply and
// the "hosted.refused" event of the hosted chat route.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "road/backend.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::hosted_api {

// The refusal reading is shared with the other callers of the hosted
// services.
using road::HostedRefusal;
using road::map_error;
using road::refusal;
using road::refusal_owned;

// The reply: the refusal's status and {"error": <error object>}.
api::Reply refusal_reply(const HostedRefusal& refusal);

// What a hosted request is tagged with, for its refusal event.
struct RefusalTags {
  std::string_view app;
  std::optional<std::string_view> run;
  std::optional<std::string_view> label;
  std::optional<std::string_view> task;
  std::string_view model;  // "tessivar:<id>"
};

// The label of the hub's own expert help, whose refusals the hub shows
// itself: they publish no event.
inline constexpr std::string_view kQuietLabel = "Expert help";

// Publishes "hosted.refused" (unless the label is kQuietLabel) and answers
// with the refusal; the event carries only the code and the message.
api::Reply refuse(api::AppState& state, const RefusalTags& tags, const HostedRefusal& refusal);

}  // namespace tessivar::hosted_api
