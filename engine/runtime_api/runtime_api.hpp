// runtime_api: the routes of the local runtime and its models: start it,
// read the end of its log, list, unload and delete its models. Each route
// reaches the runtime through the ollama module's supervisor.
#pragma once

#include "api/fwd.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::runtime_api {

// The log route sends this much of the log's end unless asked otherwise,
// and never more than the cap.
inline constexpr std::size_t kDefaultLogBytes = 16384;
inline constexpr std::size_t kMaxLogBytes = 262144;

// The last `limit` bytes of `text`, moved forward to a character start and
// then past the first line feed they hold, so the tail begins a line.
std::string log_tail(std::string_view text, std::size_t limit);

// What the unload of model `id` asks the runtime to drop: the model, its
// session model, and "tessivar/active" when `id` is the active local model.
std::vector<std::string> unload_candidates(std::string_view id, const std::optional<std::string>& active);

void register_routes(api::Router& router);

}  // namespace tessivar::runtime_api
