/*
 * Runs a dictation session beside the request that started it. A control channel carries the
 * latest stop or cancel to the session from two holders, the slot and the stream's guard; events
 * come back through a queue that the reply stream turns into server-sent events. The slot holds
 * the newest session's sender, and ids keep an ending session from removing its successor's
 * record. Where both locks are held, the slot's is taken before the control state's.
 */
#include "dictation/session.hpp"

#include "api/app_state.hpp"
#include "api/event_stream.hpp"
#include "api/http/message.hpp"
#include "json/value.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace tessivar::dictation {

namespace asio = boost::asio;

namespace detail {

// The receiver waits on `changed`, whose kept permit covers a store or the
// last sender's leaving before it waits.
struct ControlState {
  std::mutex mu;
  // Holds one value, not a queue: a second store before the receiver reads replaces the first.
  DictationControl value = DictationControl::kNothing;
  // Counts stores, so storing the same value again still counts as a change.
  std::uint64_t version = 0;
  std::size_t senders = 0;
  bool receiver_gone = false;
  runtime::Notify changed;
};

}  // namespace detail

ControlSender::ControlSender(std::shared_ptr<detail::ControlState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

ControlSender::ControlSender(const ControlSender& other) : ControlSender(other.state_) {}

ControlSender::~ControlSender() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mu);
    last = --state_->senders == 0;
  }
  if (last) state_->changed.notify_one();
}

bool ControlSender::send(DictationControl value) const { return store(value, false); }

bool ControlSender::send_if_nothing(DictationControl value) const { return store(value, true); }

bool ControlSender::store(DictationControl value, bool only_over_nothing) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->receiver_gone) return false;
    // Checked under the same lock as the store, so a stop that arrives first is not overwritten by
    // the guard's cancel.
    if (only_over_nothing && state_->value != DictationControl::kNothing) return false;
    state_->value = value;
    ++state_->version;
  }
  state_->changed.notify_one();
  return true;
}

ControlReceiver::ControlReceiver(std::shared_ptr<detail::ControlState> state) : state_(std::move(state)) {}

ControlReceiver::~ControlReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
}

runtime::Task<bool> ControlReceiver::changed() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      // Tested before the sender count, so a value stored by a sender that then left is still
      // delivered.
      if (state_->version != seen_) co_return true;
      if (state_->senders == 0) co_return false;
    }
    // A cancelled wait throws instead of returning false, which would read as every sender being
    // gone, and the session takes that as a cancel.
    if (!co_await state_->changed.wait()) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

DictationControl ControlReceiver::value() {
  std::lock_guard lock(state_->mu);
  // Read and marked seen under one lock; a later store makes changed() true again.
  seen_ = state_->version;
  return state_->value;
}

ControlChannel control_channel() {
  auto state = std::make_shared<detail::ControlState>();
  return {ControlSender(state), ControlReceiver(state)};
}

DictationSlot::DictationSlot(DictationSettings settings) : settings_(std::move(settings)) {}

// Relaxed is enough: ids need only differ, and the slot's mutex orders the rest.
std::uint64_t DictationSlot::next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

void DictationSlot::put(ControlSender sender, std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::optional<Record> old = std::move(record_);
  record_.emplace(Record{std::move(sender), id});
  // Under the lock still, so no signal reaches the old session in between.
  if (old) old->sender.send(DictationControl::kStop);
}

bool DictationSlot::signal(DictationControl value) {
  std::lock_guard lock(mu_);
  return record_ && record_->sender.send(value);
}

void DictationSlot::take(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // If session 4 ends after 5 was put, the ids differ and 5 stays in the slot.
  if (record_ && record_->id == id) record_.reset();
}

DictationSettings DictationSlot::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void DictationSlot::set_settings(DictationSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

CancelGuard::CancelGuard(ControlSender sender) : sender_(std::move(sender)) {}

// A moved-from optional still holds a value, so it is reset; otherwise the emptied guard's end
// could cancel the live session.
CancelGuard::CancelGuard(CancelGuard&& other) noexcept : sender_(std::move(other.sender_)) { other.sender_.reset(); }

CancelGuard::~CancelGuard() {
  if (sender_) sender_->send_if_nothing(DictationControl::kCancel);
}

runtime::Task<void> session_task(nlohmann::json start, std::shared_ptr<api::AppState> state, std::string token,
                                 ControlReceiver control, EventSender events, std::uint64_t id) {
  // Whatever the end, even an escaping exception, the slot loses this
  // session's record; the event channel closes after it, with `events`.
  struct TakeRecord {
    api::AppState& state;
    std::uint64_t id;
    ~TakeRecord() { state.dictation->take(id); }
  } take{*state, id};
  // state is copied, not moved, because take still refers to it; events goes by reference so that
  // the failure can be sent afterwards.
  auto failure = co_await run_speech_connection(std::move(start), state, std::move(token), std::move(control), events);
  if (failure) events.send({"error", {{"error", failure->code}, {"message", failure->message}}});
}

void spawn_session(const asio::any_io_executor& ex, runtime::Task<void> task) {
  asio::any_io_executor beside = ex;
  // A strand built on the connection's own strand would still run through it, so the session goes
  // to the executor underneath.
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) beside = strand->get_inner_executor();
  runtime::spawn(asio::make_strand(beside), std::move(task), "dictation session");
}

namespace {

class DictationStream final : public api::ReplyStream {
 public:
  DictationStream(EventReceiver events, CancelGuard cancel, runtime::ActivityGuard activity)
      : activity_(std::move(activity)), cancel_(std::move(cancel)), events_(std::move(events)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (!events_) co_return std::nullopt;
    auto got = co_await events_->receive_until(keepalive_.due());
    using Kind = EventReceiver::Received::Kind;
    if (got.kind == Kind::kClosed) {
      release();
      co_return std::nullopt;
    }
    // Restarted by every frame, so a keep-alive goes out only after a quiet stretch.
    keepalive_.restart();
    if (got.kind == Kind::kTimedOut) co_return std::string(api::kKeepAliveComment);
    co_return api::sse_frame(got.item->name, json::write_compact(got.item->data));
  }

 private:
  // The receiver, then the cancel guard, then the activity guard, whose end
  // counts as the engine's last activity.
  void release() {
    events_.reset();
    cancel_.reset();
    activity_.reset();
  }

  // Declared in reverse of release(): members are destroyed last to first, so a stream dropped
  // early lets go in the same order.
  std::optional<runtime::ActivityGuard> activity_;
  std::optional<CancelGuard> cancel_;
  std::optional<EventReceiver> events_;
  api::KeepAlive keepalive_;
};

}  // namespace

std::unique_ptr<api::ReplyStream> event_stream(EventReceiver events, CancelGuard cancel,
                                               runtime::ActivityGuard activity) {
  return std::make_unique<DictationStream>(std::move(events), std::move(cancel), std::move(activity));
}

}  // namespace tessivar::dictation
