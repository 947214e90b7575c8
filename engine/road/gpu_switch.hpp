// road/gpu_switch: a GPU lease from the queue to its grant, and clearing
// the GPU when a grant switches the kind of work. Every lease holder takes
// its lease through take_gpu; nobody else enqueues, waits and clears.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"
#include "base/result.hpp"
#include "gpu/gpu.hpp"
#include "ollama/unload.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tessivar::road {

// Clears the GPU for a lease whose grant reports that `switched_from` held
// it: llm work leaves by unloading the runtime's models, image and video
// work by stopping the image runtime. Failures are logged; callers go on.
boost::asio::awaitable<void> free_gpu_for_switch(api::AppState& state, std::optional<gpu::GpuKind> switched_from,
                                                 ollama::UnloadTiming timing = {});

// What a lease is queued as.
struct GpuAsk {
  gpu::GpuKind kind = gpu::GpuKind::Llm;
  gpu::GpuPriority priority = gpu::GpuPriority::Interactive;
  std::string app;
  std::string label;
  gpu::LeaseDetails details;
  bool needs_beat = false;  // a client lease, taken back when its beats stop
};

// A granted lease and the kind of work that held the GPU before it.
// `waited` says the grant did not come at the enqueue: other work may have
// used the GPU meanwhile.
struct TakenGpu {
  gpu::LeaseGuard lease;
  std::optional<gpu::GpuKind> switched_from;
  bool waited = false;
};

// Queues the lease, waits for its grant and clears the GPU for it. A
// caller that left while queued gets 499: nobody reads it, and the
// ticket's drop records the lease as cancelled.
boost::asio::awaitable<Result<TakenGpu, api::Reply>> take_gpu(api::AppState& state, GpuAsk ask);

}  // namespace tessivar::road
