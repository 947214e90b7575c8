// gpu_api/switch: clearing the GPU when a grant switches the kind of work,
// the one function every lease holder calls after its grant.
#pragma once

#include "gpu/gpu.hpp"
#include "ollama/unload.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace tessivar::api {
struct AppState;
}

namespace tessivar::gpu_api {

// Clears the GPU for a lease whose grant reports that `switched_from` held
// it: llm work leaves by unloading the runtime's models, image and video
// work by stopping the image runtime. Failures are logged; callers go on.
boost::asio::awaitable<void> free_gpu_for_switch(api::AppState& state, std::optional<gpu::GpuKind> switched_from,
                                                 ollama::UnloadTiming timing = {});

}  // namespace tessivar::gpu_api
