#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace tessivar::runtime {

namespace {

// An abort of the task's own handle ends it with operation_aborted: no error.
bool aborted_on_purpose(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; } catch (...) {
    return false;
  }
}

}  // namespace

TaskHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(ex);
  // Spawning is posted to the strand too, so the slot is bound before an
  // abort's emission can run, and never while one runs on another thread.
  asio::post(h.state_->ex, [s = h.state_, task = std::move(task), name = std::move(name)]() mutable {
    asio::co_spawn(
        s->ex, std::move(task),
        asio::bind_cancellation_slot(s->signal.slot(), [s, name = std::move(name)](std::exception_ptr error) {
          s->done.store(true);
          if (error && !aborted_on_purpose(error)) log_escaped(name, error);
        }));
  });
  return h;
}

}  // namespace tessivar::runtime
