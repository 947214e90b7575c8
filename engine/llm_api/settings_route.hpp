// llm_api/settings_route: the context window and thinking switch of the
// active local model, checked against the GPU memory the runtime reported.
#pragma once

#include "active_model/fit.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tessivar::llm_api {

// The window a request asks for, cut to 4096 from below and to the model's
// longest (never below 4096) from above.
std::uint32_t clamp_window(std::uint32_t requested, std::optional<std::uint32_t> max_context);

// The memory check of `window` (above 4096, with the layout, weights and
// GPU memory known): nothing set when it fits; `over_limit` when it passes
// the limit but lies within the allowed window and the caller confirmed it;
// else the warning the request is refused with.
struct WindowCheck {
  bool over_limit = false;
  std::optional<std::string> refusal;
};
WindowCheck check_window(std::uint32_t window, const active_model::KvLayout& layout, std::uint64_t weights,
                         const active_model::GpuMemory& memory, std::optional<std::uint32_t> max_context,
                         bool allow_over_limit);

}  // namespace tessivar::llm_api
