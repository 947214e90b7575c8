// runtime/hop: awaiting a task that runs on another executor (a strand of
// its own), with the caller's cancellation passed on to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace tessivar::runtime {

// Runs `task` on `ex` and resumes the caller with its result. A
// cancellation of the caller is carried over to `ex` and emitted there into
// the task. The signal it is emitted on is owned by the hop and by every
// carried emission, so one that reaches `ex` after the task has ended (and
// the caller has gone on and cleared its slot) finds it alive and does
// nothing. co_spawn's own carrying keeps its signal inside the caller's
// slot and reaches freed memory then.
template <class Executor, class T, class AwaitableExecutor>
boost::asio::awaitable<T, AwaitableExecutor> run_on(Executor ex, boost::asio::awaitable<T, AwaitableExecutor> task) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (asio::cancellation_slot slot = state.slot(); slot.is_connected()) {
    slot.assign(
        [signal, ex](asio::cancellation_type type) { asio::dispatch(ex, [signal, type] { signal->emit(type); }); });
  }
  co_return co_await asio::co_spawn(ex, std::move(task),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace tessivar::runtime
