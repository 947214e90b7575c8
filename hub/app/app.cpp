#include "app/app.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace tessivar::app {

namespace asio = boost::asio;

runtime::Task<void> on_main_loop(App& app, std::function<void()> work) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&app, &work, ex](auto handler) {
        // The loop's work is a copyable function; the handler is not.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        app.post([work = std::move(work), resume, ex]() mutable {
          work();
          asio::post(ex, [resume]() mutable { std::move (*resume)(); });
        });
      },
      asio::use_awaitable);
}

void present(Window& window) {
  window.show();
  window.unminimize();
  window.focus();
}

}  // namespace tessivar::app
