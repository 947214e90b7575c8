// task: a spawned task that its owner can abort (model pulls, installs).
// Aborting emits terminal cancellation on the task's executor; the task's
// pending wait ends with operation_aborted and its destructors run.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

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

  template <class T>
  friend TaskHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<T> task,
                                    std::string name);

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
template <class T>
TaskHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<T> task, std::string name) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(ex);
  // Spawning is posted to the strand too, so the slot is bound before an
  // abort's emission can run.
  asio::post(ex, [s = h.state_, task = std::move(task), name = std::move(name)]() mutable {
    asio::co_spawn(s->ex, std::move(task),
                   asio::bind_cancellation_slot(
                       s->signal.slot(), [s, name = std::move(name)](std::exception_ptr error, auto&&...) {
                         s->done.store(true);
                         if (!error) return;
                         try {
                           std::rethrow_exception(error);
                         } catch (const boost::system::system_error& e) {
                           if (e.code() == asio::error::operation_aborted) return;  // aborted on purpose
                         } catch (...) {
                         }
                         log_escaped(name, error);
                       }));
  });
  return h;
}

}  // namespace tessivar::runtime
