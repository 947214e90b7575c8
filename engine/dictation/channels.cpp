#include "dictation/channels.hpp"

#include "dictation/events.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace tessivar::dictation {
namespace detail {

// A sender holds the mutex only to append: it never waits on the receiver,
// which takes one item at a time under the same short lock.
template <class T>
struct Queue {
  std::mutex mu;
  std::deque<T> items;
  bool receiver_gone = false;
  std::atomic<std::size_t> senders{0};
  // Its kept permit covers a send or the last sender's leaving before the
  // receiver waits.
  runtime::Notify ready;
};

}  // namespace detail

template <class T>
QueueSender<T>::QueueSender(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {
  queue_->senders.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
QueueSender<T>::QueueSender(const QueueSender& other) : QueueSender(other.queue_) {}

template <class T>
QueueSender<T>::~QueueSender() {
  if (!queue_) return;
  if (queue_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) queue_->ready.notify_one();
}

template <class T>
void QueueSender<T>::send(T item) const {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->receiver_gone) return;
    queue_->items.push_back(std::move(item));
  }
  queue_->ready.notify_one();
}

template <class T>
QueueReceiver<T>::QueueReceiver(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}

template <class T>
QueueReceiver<T>& QueueReceiver<T>::operator=(QueueReceiver&& other) noexcept {
  release();
  queue_ = std::move(other.queue_);
  return *this;
}

template <class T>
QueueReceiver<T>::~QueueReceiver() {
  release();
}

template <class T>
void QueueReceiver<T>::release() {
  if (!queue_) return;
  std::deque<T> dropped;
  {
    std::lock_guard lock(queue_->mu);
    queue_->receiver_gone = true;
    dropped.swap(queue_->items);
  }
  queue_.reset();
}

template <class T>
std::optional<T> QueueReceiver<T>::try_receive() {
  std::lock_guard lock(queue_->mu);
  if (queue_->items.empty()) return std::nullopt;
  auto item = std::move(queue_->items.front());
  queue_->items.pop_front();
  return item;
}

template <class T>
bool QueueReceiver<T>::closed() const {
  return queue_->senders.load(std::memory_order_acquire) == 0;
}

template <class T>
runtime::Task<std::optional<T>> QueueReceiver<T>::receive() {
  co_return (co_await receive_until(std::chrono::steady_clock::time_point::max())).item;
}

template <class T>
runtime::Task<typename QueueReceiver<T>::Received> QueueReceiver<T>::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  using Kind = typename Received::Kind;
  // The timer only rings the same signal a send does, so an item and the
  // deadline arriving together never lose the item.
  std::optional<boost::asio::steady_timer> timer;
  for (;;) {
    // Closed is read before the queue: a last send then a last leaving
    // still finds the item.
    const bool was_closed = closed();
    if (auto item = try_receive()) co_return Received{Kind::kItem, std::move(item)};
    if (was_closed) co_return Received{Kind::kClosed, std::nullopt};
    if (std::chrono::steady_clock::now() >= deadline) co_return Received{Kind::kTimedOut, std::nullopt};
    if (!timer && deadline != std::chrono::steady_clock::time_point::max()) {
      timer.emplace(co_await boost::asio::this_coro::executor, deadline);
      timer->async_wait([weak = std::weak_ptr<detail::Queue<T>>(queue_)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto queue = weak.lock()) queue->ready.notify_one();
      });
    }
    if (!co_await queue_->ready.wait()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <class T>
QueueChannel<T> queue_channel() {
  auto queue = std::make_shared<detail::Queue<T>>();
  return {QueueSender<T>(queue), QueueReceiver<T>(queue)};
}

template class QueueSender<std::vector<float>>;
template class QueueReceiver<std::vector<float>>;
template QueueChannel<std::vector<float>> queue_channel();
template class QueueSender<DictationEvent>;
template class QueueReceiver<DictationEvent>;
template QueueChannel<DictationEvent> queue_channel();

AudioChannel audio_channel() { return queue_channel<std::vector<float>>(); }

}  // namespace tessivar::dictation
