// dictation/channels: what the capture thread, the audio delivery thread, the
// session and its stream share. Owns the unbounded channels (many senders,
// one receiver that awaits: the audio and the events), the blocking channel
// that carries the capture thread's reply and the stop message, and the
// session's stop slot.
#pragma once

#include "dictation/events.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessivar::dictation {

namespace detail {
template <class T>
struct Queue;
}

// The two unbounded first-in first-out channels of a session: the audio
// channel (the capture's device buffers) and the event channel (what the
// session's stream writes). A copy of a sender is one more sender; the
// channel closes for the receiver when the last one is gone.
template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::Queue<T>> queue);
  QueueSender(const QueueSender& other);
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender();

  // Never waits or fails: with the receiver gone the item is dropped.
  void send(T item) const;

 private:
  std::shared_ptr<detail::Queue<T>> queue_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::Queue<T>> queue);
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept;
  ~QueueReceiver();

  // The oldest item not yet taken; none once every sender is gone and
  // nothing is left. A cancelled wait throws operation_aborted and loses
  // nothing.
  runtime::Task<std::optional<T>> receive();
  // The same, but nothing once `deadline` has passed with nothing queued.
  struct Received {
    enum class Kind { kItem, kClosed, kTimedOut };
    Kind kind = Kind::kTimedOut;
    std::optional<T> item;
  };
  runtime::Task<Received> receive_until(std::chrono::steady_clock::time_point deadline);
  // The same without waiting: none when nothing is queued now.
  std::optional<T> try_receive();
  // Every sender is gone (what is queued can still be taken).
  bool closed() const;

 private:
  void release();

  std::shared_ptr<detail::Queue<T>> queue_;
};

template <class T>
struct QueueChannel {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

template <class T>
QueueChannel<T> queue_channel();

extern template class QueueSender<std::vector<float>>;
extern template class QueueReceiver<std::vector<float>>;
extern template QueueChannel<std::vector<float>> queue_channel();
extern template class QueueSender<DictationEvent>;
extern template class QueueReceiver<DictationEvent>;
extern template QueueChannel<DictationEvent> queue_channel();

// The audio channel: one message per device buffer, interleaved floats.
using AudioSender = QueueSender<std::vector<float>>;
using AudioReceiver = QueueReceiver<std::vector<float>>;
using AudioChannel = QueueChannel<std::vector<float>>;

AudioChannel audio_channel();

// One sender, one receiver, and a receive that blocks the calling thread:
// the capture thread's reply and its stop message travel on these. Either
// side learns when the other is gone.
template <class T>
class BlockingChannel {
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<T> items;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // False, the message dropped, when the receiver is gone.
    bool send(T item) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(item));
      }
      state_->changed.notify_all();
      return true;
    }

   private:
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        state_->sender_gone = true;
      }
      state_->changed.notify_all();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
    }

    // The next message; none once the sender is gone with nothing sent.
    std::optional<T> receive() { return receive_until(std::chrono::steady_clock::time_point::max()); }

    // The same, none also when `deadline` passes first.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(state_->mu);
      auto arrived = [&] { return !state_->items.empty() || state_->sender_gone; };
      if (deadline == std::chrono::steady_clock::time_point::max()) state_->changed.wait(lock, arrived);
      else if (!state_->changed.wait_until(lock, deadline, arrived)) return std::nullopt;
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

// The stop message carries nothing.
struct StopMessage {};
using StopSender = BlockingChannel<StopMessage>::Sender;
using StopReceiver = BlockingChannel<StopMessage>::Receiver;

// The session's hold on its capture: the one stop sender, taken out under
// the lock by whoever stops first.
struct StopSlot {
  std::mutex mu;
  std::optional<StopSender> sender;
};

}  // namespace tessivar::dictation
