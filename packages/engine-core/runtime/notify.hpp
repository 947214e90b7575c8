// notify: a wake-up signal without payload. notify_one wakes one waiter; with
// nobody waiting it keeps a single permit for the next wait. A cancelled wait
// loses nothing: an unconsumed permit stays, and one that raced the
// cancellation is handed back.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <mutex>

namespace tessivar::runtime {

namespace asio = boost::asio;

class Notify {
 public:
  Notify() = default;
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();

  // Completes with no error once notified (at once when a permit is kept),
  // with operation_aborted when cancelled through the handler's slot.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
          std::uint64_t id = enqueue(std::move(ex), Handler(std::move(handler)));
          if (id != 0 && slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) { cancel(id); });
          }
        },
        token);
  }

  // true when notified; false when the wait was cancelled. A permit granted
  // to a wait whose coroutine was cancelled meanwhile is stored again.
  asio::awaitable<bool> wait();

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    asio::any_io_executor ex;
    Handler handler;
  };

  // Returns 0 when the wait completed at once (permit consumed).
  std::uint64_t enqueue(asio::any_io_executor ex, Handler handler);
  void cancel(std::uint64_t id);
  static void complete(Waiter waiter, boost::system::error_code ec);

  std::mutex mu_;
  bool permit_ = false;
  std::uint64_t next_id_ = 1;
  std::list<Waiter> waiters_;
};

// For a Notify used as a lock of one permit: hands the permit back however
// the holder leaves, failures, exceptions and a cancelled coroutine included.
class HeldPermit {
 public:
  explicit HeldPermit(Notify& lock) : lock_(lock) {}
  ~HeldPermit() { lock_.notify_one(); }
  HeldPermit(const HeldPermit&) = delete;
  HeldPermit& operator=(const HeldPermit&) = delete;

 private:
  Notify& lock_;
};

}  // namespace tessivar::runtime
