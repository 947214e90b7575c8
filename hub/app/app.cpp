/*
 * Lets coroutines use the shell's main loop without staying on it. Each call suspends, posts its
 * work to the loop and posts the resumption back to the executor it was called on. The dialog
 * variant resumes from the dialog's callback, and the single-path one is built on it.
 */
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
          // Posted, not called: calling the handler here would run the caller's next steps on the
          // main loop.
          asio::post(ex, [resume]() mutable { std::move (*resume)(); });
        });
      },
      asio::use_awaitable);
}

runtime::Task<std::vector<std::filesystem::path>> choose_paths(App& app, DialogRequest request) {
  using Paths = std::vector<std::filesystem::path>;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Paths)>(
      [&app, &request, ex](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        // The request is moved into the posted function, which may run after this lambda has
        // returned.
        app.post([&app, request = std::move(request), resume, ex]() mutable {
          app.show_dialog(std::move(request), [resume, ex](Paths chosen) {
            asio::post(ex, [resume, chosen = std::move(chosen)]() mutable { std::move (*resume)(std::move(chosen)); });
          });
        });
      },
      asio::use_awaitable);
}

runtime::Task<std::optional<std::filesystem::path>> choose_path(App& app, DialogRequest request) {
  auto chosen = co_await choose_paths(app, std::move(request));
  // An empty list is a cancelled dialog, and front() must not be called on it.
  if (chosen.empty()) co_return std::nullopt;
  co_return std::move(chosen.front());
}

void present(Window& window) {
  window.show();
  window.unminimize();
  window.focus();
}

}  // namespace tessivar::app
