// pallex_api/agent_image: one picture in one call, for callers that follow
// no queue (an agent working with the user's files). Owns the prompt and
// path checks made before anything is asked of the service, the size by
// aspect, the status a failed job answers with, and the copy of the made
// image to a path the caller names.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"
#include "records/api/creation.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::pallex_api {

inline constexpr std::size_t kMaxAgentPromptChars = 2000;

struct ImageSize {
  std::uint32_t width = 1024;
  std::uint32_t height = 1024;
};
// By the aspect name compared exactly; 1024 square for any other.
ImageSize image_size(const std::optional<std::string>& aspect);

// The status that a job ended with `code` answers: 429, 409, 401, 402, else 502.
std::uint16_t failed_image_status(std::string_view code);

// Copies `from` over `to` through a temporary file beside it, so a copy that
// fails leaves an earlier file at `to` whole; missing folders are made. The
// error is the system's text. Blocks.
Status<std::string> save_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// POST /engine/v1/pallex/agent-image: waits until the job has ended.
boost::asio::awaitable<api::Reply> post_agent_image(api::AppState& state, const api::Caller& caller, api::Request& req,
                                                    records::api::AgentImageBody body);

}  // namespace tessivar::pallex_api
