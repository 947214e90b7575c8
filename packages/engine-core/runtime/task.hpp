// task: a spawned task that its owner can abort (model pulls, installs).
// Aborting emits terminal cancellation on the task's executor; the task's
// pending wait ends with operation_aborted and its destructors run.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace tessivar::runtime {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop; harmless when it already ended or was never spawned.
  void abort() const {
    if (!state_) return;
    asio::post(state_->ex, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
  }
  bool finished() const { return !state_ || state_->done.load(); }

  friend TaskHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

 private:
  struct State {
    explicit State(const asio::any_io_executor& e) : ex(asio::make_strand(e)) {}
    // The task runs on its own strand, where the signal is also emitted:
    // a cancellation signal is not safe to use from two threads.
    asio::strand<asio::any_io_executor> ex;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// Like spawn, but the returned handle can abort the task.
TaskHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

}  // namespace tessivar::runtime
