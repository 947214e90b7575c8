#include "usage_api/usage_api.hpp"

#include "api/app_state.hpp"
#include "runtime/runtime.hpp"
#include "usage/book.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessivar::usage_api {

namespace asio = boost::asio;

asio::awaitable<void> usage_task(std::shared_ptr<api::AppState> state, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Each round waits anew, so a slow disk stretches the period instead of
    // queueing flushes.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto book = state->usage;
    if (state->blocking == nullptr) {
      (void)usage::flush(*book);
      continue;
    }
    // The write is file work: it runs on the blocking pool, not a worker.
    (void)co_await runtime::on_pool(*state->blocking, [book] { return usage::flush(*book).ok(); });
  }
}

}  // namespace tessivar::usage_api
