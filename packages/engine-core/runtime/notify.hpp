// notify: a wake-up signal without payload. notify_one wakes one waiter; with
// nobody waiting it keeps a single permit for the next wait. notify_all, the
// change-signal form, wakes every queued waiter and keeps no permit: a waiter
// reads the state it waits on before waiting, so only waits already queued
// need the news. A cancelled wait
// loses nothing: an unconsumed permit stays, and one that raced the
// cancellation is handed back. Safe on any executor, strands or not: a wait
// never touches its cancellation slot once queued. (Whoever emits the
// cancellation must still do so where the waiter runs, as Boost's signals
// and slots require of every asynchronous operation.)
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tessivar::runtime {

namespace asio = boost::asio;

class Notify {
 public:
  Notify() = default;
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Wakes every wait queued now; with nobody waiting it does nothing.
  void notify_all();
  // Consumes the kept permit when there is one; never waits.
  bool try_take();

  // Completes with no error once notified (at once when a permit is kept),
  // with operation_aborted when cancelled through the handler's slot.
  template <class Token>
  auto async_wait(Token&& token) {
    return initiate(nullptr, std::forward<Token>(token));
  }

  // true when notified; false when the wait was cancelled, before or during
  // it. A permit granted to a wait whose coroutine was cancelled meanwhile
  // is stored again.
  asio::awaitable<bool> wait();

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  // One wait, shared by the queue and the wait's cancellation handler. The
  // handler holds it rather than the Notify, so a stale handler left in a
  // slot after the wait ended reaches nothing that may be gone; `done` lets
  // exactly one of grant, cancellation and teardown complete it.
  struct Waiter {
    Waiter(asio::any_io_executor e, Handler h) : ex(std::move(e)), handler(std::move(h)) {}
    std::atomic<bool> done{false};
    asio::any_io_executor ex;
    Handler handler;
  };

  template <class Token>
  auto initiate(const asio::cancellation_state* state, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, state](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
          auto waiter = std::make_shared<Waiter>(std::move(ex), Handler(std::move(handler)));
          // The slot is filled before the wait is queued, and never touched
          // after: once queued, a grant may resume the waiter on another
          // thread, where its coroutine reuses the slot for its next wait.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
              if (auto w = weak.lock()) finish(std::move(w), asio::error::operation_aborted);
            });
          }
          enqueue(std::move(waiter), state);
        },
        token);
  }

  // Queues the waiter, or completes it at once with the kept permit, or as
  // cancelled when `state` (the waiting coroutine's) says it already is.
  void enqueue(std::shared_ptr<Waiter> waiter, const asio::cancellation_state* state);
  // Completes the waiter unless something else already did; false then.
  static bool finish(std::shared_ptr<Waiter> waiter, boost::system::error_code ec);
  static void deliver(std::shared_ptr<Waiter> waiter, boost::system::error_code ec);

  std::mutex mu_;
  bool permit_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // oldest first; may hold cancelled ones
};

}  // namespace tessivar::runtime
