/*
 * Runs the microphone on a detached thread of its own and feeds its buffers, converted to floats,
 * into the audio channel. start_capture hands that thread its ends of three channels, then waits
 * for one reply: the opened format or a failure text. After a success the thread only blocks on
 * the stop channel, while the device callbacks do the sending. The stop sender kept in the slot is
 * what holds the capture open: sending through it or destroying it ends the thread.
 */
#include "dictation/capture.hpp"

#include "base/os_error.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::dictation {
namespace {

template <class T, class Convert>
void send_converted(const AudioSender& audio, std::span<const T> buffer, Convert convert) {
  std::vector<float> out(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) out[i] = convert(buffer[i]);
  audio.send(std::move(out));
}

// The callback of the device's format, holding its own copy of the sender;
// none for a format the capture does not take.
std::optional<platform::DataCallback> data_callback(platform::SampleFormat format, const AudioSender& audio) {
  using platform::SampleFormat;
  if (format == SampleFormat::f32)
    return platform::F32Callback([audio](std::span<const float> b) { on_input_f32(audio, b); });
  if (format == SampleFormat::i16)
    return platform::I16Callback([audio](std::span<const std::int16_t> b) { on_input_i16(audio, b); });
  if (format == SampleFormat::u16)
    return platform::U16Callback([audio](std::span<const std::uint16_t> b) { on_input_u16(audio, b); });
  return std::nullopt;
}

}  // namespace

void on_input_f32(const AudioSender& audio, std::span<const float> buffer) {
  audio.send(std::vector<float>(buffer.begin(), buffer.end()));
}

void on_input_i16(const AudioSender& audio, std::span<const std::int16_t> buffer) {
  // Divides by the size of the negative range, so the result stays within [-1, 1): -32768 gives
  // -1.0, 16384 gives 0.5 and 32767 just under 1.
  send_converted(audio, buffer, [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
}

void on_input_u16(const AudioSender& audio, std::span<const std::uint16_t> buffer) {
  // Unsigned samples have silence at 32768, so that is subtracted before scaling: 0 gives -1.0,
  // 32768 gives 0.0 and 49152 gives 0.5.
  send_converted(audio, buffer, [](std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; });
}

void on_stream_error(const platform::AudioError& error) {
  std::fprintf(stderr, "[dictation] microphone error: %s\n", error.description.c_str());
}

void capture_main(std::shared_ptr<platform::AudioInput> input, ReadySender ready, StopReceiver stop,
                  AudioSender audio) {
  // Each exit before the stream runs sends its text on `ready` first; leaving without a reply
  // would reach start_capture as a silent microphone.
  auto device = input->default_input_device();
  if (!device) {
    ready.send(std::string("No microphone found."));
    return;
  }
  auto config = device->default_input_config();
  if (!config) {
    ready.send("The microphone cannot be opened: " + config.error().description);
    return;
  }
  auto callback = data_callback(config->format, audio);
  if (!callback) {
    ready.send("The microphone format " + std::string(platform::sample_format_name(config->format)) +
               " is not supported.");
    return;
  }
  // A failed build drops the callback, and its sender with it.
  auto stream = device->build_input_stream(config->rate, config->channels, std::move(*callback), on_stream_error);
  if (!stream) {
    ready.send("The microphone cannot be opened: " + stream.error().description);
    return;
  }
  if (auto started = (*stream)->start(); !started) {
    // The stream is let go before the failure is reported, so it is no longer held here when
    // start_capture returns the error.
    stream->reset();
    ready.send("The microphone cannot be started: " + started.error().description);
    return;
  }
  device.reset();
  // A session that stopped listening drops the reply; the stop receiver then
  // finds its sender gone.
  ready.send(CaptureFormat{config->rate, config->channels});
  // Blocks for the whole session. The result is ignored because a stop message and a vanished
  // sender both mean the same: finish.
  stop.receive();
  stream->reset();
}

Result<Capture, std::string> start_capture(std::shared_ptr<platform::AudioInput> input, StopSlot& slot,
                                           std::chrono::milliseconds wait) {
  auto audio = audio_channel();
  auto [ready_tx, ready_rx] = BlockingChannel<CaptureReply>::make();
  auto [stop_tx, stop_rx] = BlockingChannel<StopMessage>::make();
  try {
    std::thread([input = std::move(input), ready = std::move(ready_tx), stop = std::move(stop_rx),
                 sender = std::move(audio.sender)]() mutable {
      // Linux limits a thread name to 16 bytes with its terminator; this one takes 14.
      pthread_setname_np(pthread_self(), "dictation-mic");
      capture_main(std::move(input), std::move(ready), std::move(stop), std::move(sender));
    }).detach();
  } catch (const std::system_error& e) { return Err(os_error::text(e.code().value())); }
  auto reply = ready_rx.receive_until(std::chrono::steady_clock::now() + wait);
  // No reply covers both a passed deadline and a thread that ended without one. Returning destroys
  // stop_tx, so a thread that opens the device late finds its stop sender gone and closes the
  // stream itself.
  if (!reply) return Err(std::string(kMicrophoneSilent));
  if (auto* failure = std::get_if<std::string>(&*reply)) return Err(std::move(*failure));
  {
    std::lock_guard lock(slot.mu);
    // Filled only after a success. If the slot still held a sender, the assignment would release
    // it and so end that earlier capture.
    slot.sender = std::move(stop_tx);
  }
  return Capture{std::move(audio.receiver), std::get<CaptureFormat>(*reply)};
}

bool stop_capture(StopSlot& slot) {
  std::lock_guard lock(slot.mu);
  // The slot is emptied under the lock, so of two racing callers the first sends and gets true,
  // the second finds nothing and gets false.
  if (!slot.sender) return false;
  slot.sender->send(StopMessage{});
  slot.sender.reset();
  return true;
}

}  // namespace tessivar::dictation
