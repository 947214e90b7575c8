#include "dictation/channels.hpp"

#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace tessivar::dictation {
namespace detail {

// The delivery thread holds the mutex only to append: it never waits on the
// session, which takes one vector at a time under the same short lock.
struct AudioQueue {
  std::mutex mu;
  std::deque<std::vector<float>> items;
  bool receiver_gone = false;
  std::atomic<std::size_t> senders{0};
  // Its kept permit covers a send or the last sender's leaving before the
  // receiver waits.
  runtime::Notify ready;
};

}  // namespace detail

AudioSender::AudioSender(std::shared_ptr<detail::AudioQueue> queue) : queue_(std::move(queue)) {
  queue_->senders.fetch_add(1, std::memory_order_relaxed);
}

AudioSender::AudioSender(const AudioSender& other) : AudioSender(other.queue_) {}

AudioSender::~AudioSender() {
  if (!queue_) return;
  if (queue_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) queue_->ready.notify_one();
}

void AudioSender::send(std::vector<float> samples) const {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->receiver_gone) return;
    queue_->items.push_back(std::move(samples));
  }
  queue_->ready.notify_one();
}

AudioReceiver::AudioReceiver(std::shared_ptr<detail::AudioQueue> queue) : queue_(std::move(queue)) {}

AudioReceiver& AudioReceiver::operator=(AudioReceiver&& other) noexcept {
  release();
  queue_ = std::move(other.queue_);
  return *this;
}

AudioReceiver::~AudioReceiver() { release(); }

void AudioReceiver::release() {
  if (!queue_) return;
  std::deque<std::vector<float>> dropped;
  {
    std::lock_guard lock(queue_->mu);
    queue_->receiver_gone = true;
    dropped.swap(queue_->items);
  }
  queue_.reset();
}

std::optional<std::vector<float>> AudioReceiver::try_receive() {
  std::lock_guard lock(queue_->mu);
  if (queue_->items.empty()) return std::nullopt;
  auto item = std::move(queue_->items.front());
  queue_->items.pop_front();
  return item;
}

bool AudioReceiver::closed() const { return queue_->senders.load(std::memory_order_acquire) == 0; }

runtime::Task<std::optional<std::vector<float>>> AudioReceiver::receive() {
  for (;;) {
    // Closed is read before the queue: a last send then a last leaving
    // still finds the vector.
    const bool was_closed = closed();
    if (auto item = try_receive()) co_return item;
    if (was_closed) co_return std::nullopt;
    if (!co_await queue_->ready.wait())
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

AudioChannel audio_channel() {
  auto queue = std::make_shared<detail::AudioQueue>();
  return {AudioSender(queue), AudioReceiver(queue)};
}

}  // namespace tessivar::dictation
