/*
 * Queues for the GPU and hands back the lease after asking the previous kind of work to leave
 * memory. take_gpu waits first and frees second, since the wait is what tells which kind was
 * switched from.
 */
#include "road/gpu_switch.hpp"

#include "api/app_state.hpp"
#include "files/log.hpp"
#include "ollama/ollama.hpp"
#include "pallex/image_runtime.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tessivar::road {

namespace asio = boost::asio;

asio::awaitable<void> free_gpu_for_switch(api::AppState& state, std::optional<gpu::GpuKind> switched_from,
                                          ollama::UnloadTiming timing) {
  if (!switched_from) co_return;
  if (*switched_from == gpu::GpuKind::Llm) {
    auto unloaded = co_await ollama::unload_all(timing);
    // Only logged: the switch goes ahead and take_gpu still returns the lease.
    if (!unloaded) main::log("gpu: models stayed in memory on the switch: " + unloaded.error());
    co_return;
  }
  co_await runtime::on_pool(*state.blocking, [slot = state.image_runtime] { pallex::stop_image_runtime(*slot); });
}

asio::awaitable<Result<TakenGpu, api::Reply>> take_gpu(api::AppState& state, GpuAsk ask) {
  gpu::GpuTicket lease =
      gpu::enqueue(state.gpu, ask.kind, ask.priority, ask.app, ask.label, std::move(ask.details), ask.needs_beat);
  // Read before the wait, which would hide whether the lease was granted at once.
  bool waited = !lease.granted();
  std::optional<gpu::GpuKind> switched_from = co_await gpu::wait_granted(lease);
  // When cancelled while queued, return before anything is unloaded; the lease ends with this
  // frame.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return Err(api::empty_reply(499));
  co_await free_gpu_for_switch(state, switched_from);
  co_return TakenGpu{std::move(lease), switched_from, waited};
}

}  // namespace tessivar::road
