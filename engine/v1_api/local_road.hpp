// v1_api/local_road: a /v1 request on the local runtime. Owns the model's
// catalog and presence checks, the body rewrite and the
// tags the request is queued and booked under; the road itself (lease,
// preparation, post, recoveries, the answer body) is road/local's.
#pragma once

#include "active_model/resolution.hpp"
#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "gpu/gpu.hpp"
#include "road/request_tags.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::v1_api {

// `target` is none for embeddings, which are never noted. The entry checks
// (installed, running) have passed; `note` is called once the model's own
// checks pass.
boost::asio::awaitable<api::Reply> local_route(api::AppState& state, const road::RequestTags& tags,
                                               std::optional<active_model::target::Local> target,
                                               road::SessionNote note, std::string path,
                                               const std::vector<api::Header>& headers, std::string body);

// "interactive", "image", "video" or "background", exactly; none (meaning
// interactive) for anything else.
std::optional<gpu::GpuPriority> parse_priority(const std::optional<std::string>& text);

// The body's "model" when it is a text.
std::optional<std::string> body_model(const nlohmann::json& body);

}  // namespace tessivar::v1_api
