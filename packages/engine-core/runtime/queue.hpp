// runtime/queue: the in-process queue between tasks: any number of
// senders, one receiver, an optional bound. Owns the counting of the
// senders, the wake-ups and the end: the receiver sees the end once every
// sender is gone and nothing is left. A cancelled wait gives nothing and
// loses nothing; no call throws.
#pragma once

#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessivar::runtime {

// No bound: a send never waits.
inline constexpr std::size_t kUnbounded = 0;

namespace detail {

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t b) : bound(b) {}
  std::mutex mu;
  std::deque<T> items;
  const std::size_t bound;
  std::size_t senders = 0;
  bool closed = false;  // the receiver is gone or closed: sends are refused
  Notify ready;         // one receiver: a permit is never lost
  Notify room;          // a taken item, or the close
};

}  // namespace detail

// The sending end; copies count as senders of their own.
template <class T>
class Sender {
 public:
  // Sends nothing.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this == &other) return *this;
    reset();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the item without waiting, past the bound too; false once the
  // receiver is gone or closed (the item is dropped).
  bool send(T item) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed) return false;
      core_->items.push_back(std::move(item));
    }
    core_->ready.notify_one();
    return true;
  }

  // Queues the item once the bound leaves room; false when the receiver is
  // gone or closed, or the wait was cancelled (the item is dropped).
  boost::asio::awaitable<bool> push(T item) const {
    if (!core_) co_return false;
    for (;;) {
      {
        std::lock_guard lock(core_->mu);
        if (!core_->closed && (core_->bound == kUnbounded || core_->items.size() < core_->bound)) {
          core_->items.push_back(std::move(item));
          break;
        }
        if (core_->closed) {
          // Passed on, so every pusher woken by the close sees it.
          core_->room.notify_one();
          co_return false;
        }
      }
      if (!co_await core_->room.wait()) co_return false;
    }
    core_->ready.notify_one();
    co_return true;
  }

  // This sender's part ends; the last one's end wakes the receiver.
  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_one();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// The receiving end, one per queue; dropping it closes the queue.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this == &other) return *this;
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, oldest first; nothing once every sender is gone and
  // nothing is left, once closed, or when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> next() {
    if (!core_) co_return std::nullopt;
    for (;;) {
      if (auto item = try_next()) co_return item;
      if (ended()) co_return std::nullopt;
      if (!co_await core_->ready.wait()) co_return std::nullopt;
    }
  }

  // The next item when one is there; never waits.
  std::optional<T> try_next() {
    if (!core_) return std::nullopt;
    std::optional<T> item;
    {
      std::lock_guard lock(core_->mu);
      if (core_->items.empty()) return std::nullopt;
      item.emplace(std::move(core_->items.front()));
      core_->items.pop_front();
    }
    if (core_->bound != kUnbounded) core_->room.notify_one();
    return item;
  }

  // Nothing left and nothing more to come: every sender is gone, or closed.
  bool ended() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->items.empty() && (core_->senders == 0 || core_->closed);
  }

  // Refuses later sends and drops what waits; a wait in next() ends, and a
  // pusher waiting for room gives up.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      core_->closed = true;
      core_->items.clear();
    }
    core_->ready.notify_one();
    core_->room.notify_one();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A new queue; `bound` limits what push() lets wait (kUnbounded: none).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t bound = kUnbounded) {
  auto core = std::make_shared<detail::QueueCore<T>>(bound);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tessivar::runtime
