// dictation/control: what passes between a session's routes, its task and
// its stream. Owns the control channel (one value, the latest only: nothing,
// stop or cancel; two senders, one receiver) and the event channel's names.
#pragma once

#include "dictation/channels.hpp"
#include "dictation/events.hpp"

#include "runtime/awaitable_fwd.hpp"

#include <cstdint>
#include <memory>

namespace tessivar::dictation {

enum class DictationControl : std::uint8_t { kNothing = 0, kStop = 1, kCancel = 2 };

namespace detail {
struct ControlState;
}

// A copy is one more sender; the channel closes for the receiver once every
// sender is gone.
class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<detail::ControlState> state);
  ControlSender(const ControlSender& other);
  ControlSender(ControlSender&& other) noexcept = default;
  ControlSender& operator=(const ControlSender&) = delete;
  ControlSender& operator=(ControlSender&&) = delete;
  ~ControlSender();

  // Stores `value`, raises the version and wakes the receiver; false, with
  // nothing stored, when the receiver is gone.
  bool send(DictationControl value) const;
  // The same, only while nothing has been asked yet.
  bool send_if_nothing(DictationControl value) const;

 private:
  bool store(DictationControl value, bool only_over_nothing) const;

  std::shared_ptr<detail::ControlState> state_;
};

class ControlReceiver {
 public:
  explicit ControlReceiver(std::shared_ptr<detail::ControlState> state);
  ControlReceiver(ControlReceiver&& other) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&&) = delete;
  ~ControlReceiver();

  // True once the version differs from the one last read by value(); false
  // when it does not and every sender is gone. A cancelled wait throws
  // operation_aborted.
  runtime::Task<bool> changed();
  // The latest value; its version counts as seen.
  DictationControl value();

 private:
  std::shared_ptr<detail::ControlState> state_;
  std::uint64_t seen_ = 0;
};

struct ControlChannel {
  ControlSender sender;
  ControlReceiver receiver;
};

// Holds kNothing.
ControlChannel control_channel();

// A session's events, from its task (the only sender) to its stream.
using EventSender = QueueSender<DictationEvent>;
using EventReceiver = QueueReceiver<DictationEvent>;

}  // namespace tessivar::dictation
