// dictation/session: one dictation session at a time. Owns the slot of the
// newest session in the engine state (its control sender and id, the id
// counter and the sessions' settings), the stop and cancel signal, the
// cancel guard a stream holds, the session task and the session's event
// stream.
#pragma once

#include "dictation/control.hpp"
#include "dictation/speech.hpp"

#include "runtime/awaitable_fwd.hpp"
#include "runtime/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessivar::api {
struct AppState;
class ReplyStream;
}// namespace tessivar::api
namespace tessivar::platform {
class AudioInput;
}

namespace tessivar::dictation {

// What every session runs with; tests choose the microphone and the waits.
struct DictationSettings {
  SpeechTiming timing;
  std::function<std::shared_ptr<platform::AudioInput>()> microphone;  // empty: the system's
};

class DictationSlot {
 public:
  explicit DictationSlot(DictationSettings settings = {});

  // The next session id: 1, 2, ... for every start that passed the account
  // check.
  std::uint64_t next_id();
  // Makes the session the newest; the one it replaces is sent a stop.
  void put(ControlSender sender, std::uint64_t id);
  // Stores `value` in the newest session's control; false when there is
  // none or its run has finished.
  bool signal(DictationControl value);
  // Takes the record out when it is still session `id`'s.
  void take(std::uint64_t id);

  DictationSettings settings() const;
  void set_settings(DictationSettings settings);

 private:
  struct Record {
    ControlSender sender;
    std::uint64_t id;
  };
  mutable std::mutex mu_;
  std::optional<Record> record_;
  DictationSettings settings_;
  std::atomic<std::uint64_t> next_id_{1};
};

// A stream's hold on its session: when released, cancels the session unless
// a stop or cancel was asked before.
class CancelGuard {
 public:
  explicit CancelGuard(ControlSender sender);
  CancelGuard(CancelGuard&& other) noexcept;
  CancelGuard& operator=(CancelGuard&&) = delete;
  ~CancelGuard();

 private:
  std::optional<ControlSender> sender_;
};

// Runs the session, sends "error" for a failure, takes the session's own
// record out of the slot and closes the event channel.
runtime::Task<void> session_task(nlohmann::json start, std::shared_ptr<api::AppState> state, std::string token,
                                 ControlReceiver control, EventSender events, std::uint64_t id);

// Starts the task detached, beside the connection that asked for it (`ex`
// may be its strand) on a strand of its own; what escapes it is logged.
void spawn_session(const boost::asio::any_io_executor& ex, runtime::Task<void> task);

// The session's events as server-sent events, with the keep-alive; ends
// once the event channel is closed and drained.
std::unique_ptr<api::ReplyStream> event_stream(EventReceiver events, CancelGuard cancel,
                                               runtime::ActivityGuard activity);

}  // namespace tessivar::dictation
