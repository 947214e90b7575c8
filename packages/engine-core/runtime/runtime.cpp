#include "runtime/runtime.hpp"

#include "files/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <optional>

namespace tessivar::runtime {

void log_escaped(std::string_view task, std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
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
      pool, [work = std::move(work)]() mutable -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

unsigned thread_counts() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(workers != 0 ? workers : thread_counts()),
      io_(static_cast<int>(workers_)),
      pool_(blocking_threads != 0 ? blocking_threads : thread_counts()) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  for (unsigned i = 0; i < workers_; ++i) {
    threads_.emplace_back([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.stop();
  pool_.join();
}

}  // namespace tessivar::runtime
