// dictation/speech: one session's conversation with the hosted speech
// service. Owns the session's main cycle (control, audio, tick, service),
// the wire messages, the audio frames, the bounded waits and the ways a
// session ends, with the failure codes and texts it reports.
#pragma once

#include "api/fwd.hpp"
#include "dictation/control.hpp"

#include "runtime/awaitable_fwd.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::dictation {

// How a session ended badly: "microphone", "unreachable",
// "sign_in_required" or "closed", and a sentence for the user.
struct DictationFailure {
  std::string code;
  std::string message;
};

// The waits of a session; tests make them short.
struct SpeechTiming {
  std::chrono::milliseconds capture_wait{5'000};   // the microphone's first report
  std::chrono::milliseconds connect_limit{10'000};  // name lookup to upgrade
  // "ready" this long after the connection opened, or the service is taken
  // for unreachable: a quiet service must not hold the microphone open.
  std::chrono::milliseconds ready_limit{15'000};
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds keepalive_after{4'000};  // without a frame sent
  std::chrono::milliseconds silence_after{8'000};    // without speech, once ready
  // After a stop or "limit", the service's own end; then the session closes.
  std::chrono::milliseconds end_limit{10'000};
};

// While streaming, audio leaves in frames of at least 100 ms.
inline constexpr std::size_t kStreamFrameSamples = 1600;

// The session from the microphone's start to its end: none for a normal end
// (a stop and a cancel included), else the failure.
runtime::Task<std::optional<DictationFailure>> run_speech_connection(nlohmann::json start,
                                                                     std::shared_ptr<api::AppState> state,
                                                                     std::string token, ControlReceiver control,
                                                                     EventSender& events);

}  // namespace tessivar::dictation
