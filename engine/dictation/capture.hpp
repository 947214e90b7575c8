// dictation/capture: the microphone side of a session. Owns the thread
// "dictation-mic" that opens the default input device and holds its stream
// until told to stop, the data callbacks that turn each device buffer into
// floats on the audio channel, and the failure texts of the microphone.
#pragma once

#include "dictation/channels.hpp"
#include "platform/audio_input.hpp"

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace tessivar::dictation {

// The stream that was opened, as the device's default configuration gave it.
struct CaptureFormat {
  std::uint32_t rate = 0;  // Hz
  std::uint16_t channels = 0;
};

// The capture thread's one reply: the format, or a failure text.
using CaptureReply = std::variant<CaptureFormat, std::string>;
using ReadySender = BlockingChannel<CaptureReply>::Sender;
using ReadyReceiver = BlockingChannel<CaptureReply>::Receiver;

inline constexpr auto kReadyWait = std::chrono::seconds(5);
inline constexpr const char* kMicrophoneSilent = "The microphone did not answer.";

struct Capture {
  AudioReceiver audio;
  CaptureFormat format;
};

// Starts the capture thread and waits up to `wait` for its reply; on success
// the stop sender is in `slot`. The failure is the text the session reports
// under "microphone". Blocks the calling thread for that wait, so a session
// task calls it from the blocking pool.
Result<Capture, std::string> start_capture(std::shared_ptr<platform::AudioInput> input, StopSlot& slot,
                                           std::chrono::milliseconds wait = kReadyWait);

// The capture thread's body: every outcome travels on `ready` or shows in the
// audio channel; it ends when stopped or when the stop sender is gone.
void capture_main(std::shared_ptr<platform::AudioInput> input, ReadySender ready, StopReceiver stop, AudioSender audio);

// One device buffer as one new float vector on the audio channel.
void on_input_f32(const AudioSender& audio, std::span<const float> buffer);
void on_input_i16(const AudioSender& audio, std::span<const std::int16_t> buffer);
void on_input_u16(const AudioSender& audio, std::span<const std::uint16_t> buffer);

// A stream error is no session failure: one line on standard error.
void on_stream_error(const platform::AudioError& error);

// Sends the stop once, whoever calls first; true for that call.
bool stop_capture(StopSlot& slot);

}  // namespace tessivar::dictation
