#include "runtime/runtime.hpp"

#include "files/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <optional>

namespace tessivar::runtime {

void log_escaped(std::string_view task, std::exception_ptr error) {
  std::string what;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) { what = e.what(); } catch (...) {
    what = "unknown error";
  }
  main::log(std::string(task) + ": task ended with an error: " + what);
}

// Blocking work cannot be stopped halfway, so the caller's cancellation is
// not carried into the pool: the caller sees it at its next wait instead.
// Carried in, it would also throw inside co_spawn's own entry point after
// work that never suspended, where nothing catches it and the pool's thread
// ends the process.
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, std::function<void()> work) {
  co_await asio::co_spawn(
      pool,
      [work = std::move(work)]() mutable -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

unsigned thread_counts() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : pool_(blocking_threads != 0 ? blocking_threads : thread_counts()) {
  const unsigned count = workers != 0 ? workers : thread_counts();
  // A concurrency hint of one (Context): the context's own thread runs its
  // handlers and its reactor, so a completion never wakes another thread to
  // wait in epoll. Other threads may still post to it.
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>());
}

Runtime::~Runtime() {
  stop();
  for (auto& context : contexts_) context->shutdown();
}

std::vector<asio::any_io_executor> Runtime::threads() {
  std::vector<asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (auto& context : contexts_) out.emplace_back(context->get_executor());
  return out;
}

void Runtime::start() {
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = *context] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.stop();
  pool_.join();
}

}  // namespace tessivar::runtime
