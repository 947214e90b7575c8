// audio_input: the microphone behind five operations: the default input
// device, its default input configuration, an input stream whose callbacks
// run on the layer's own delivery thread, start, and close (dropping the
// stream). Backends: ALSA's default capture device; a WAV file, which tests
// choose; none, which has no device.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tessivar::platform {

enum class SampleFormat { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// "I8", "I16", ... "F64".
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint32_t rate = 0;  // Hz
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
};

// The kinds of failure the layer tells apart; each has its own description.
enum class AudioFailure {
  device_gone,
  stream_type_not_supported,
  config_not_supported,
  invalid_argument,
  stream_id_overflow,
  backend,
};

// Where a failure met the stream: reading the default configuration,
// setting the stream's own (rate, channels, format), the rest of building
// it, starting it, or delivery. A vanished device reads differently at
// start.
enum class AudioStage { read_config, set_config, build, start, stream };

struct AudioError {
  std::string description;
};

// The description of a failure; `system_text` follows the backend one.
AudioError audio_error(AudioFailure kind, AudioStage stage, std::string_view system_text = {});

// ALSA's (negative) error code as the failure at `stage`, the text of
// anything unsorted from snd_strerror.
AudioError alsa_error(int code, AudioStage stage);

// One buffer of whole interleaved frames; the alternative chosen is the
// stream's sample format.
using F32Callback = std::function<void(std::span<const float>)>;
using I16Callback = std::function<void(std::span<const std::int16_t>)>;
using U16Callback = std::function<void(std::span<const std::uint16_t>)>;
using DataCallback = std::variant<F32Callback, I16Callback, U16Callback>;
using ErrorCallback = std::function<void(const AudioError&)>;

// Dropping the stream closes it: capture ends, the delivery thread ends and
// the callbacks are dropped before the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status<AudioError> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<InputConfig, AudioError> default_input_config() = 0;
  // At the device's default buffer size.
  virtual Result<std::unique_ptr<InputStream>, AudioError> build_input_stream(std::uint32_t rate,
                                                                              std::uint16_t channels, DataCallback data,
                                                                              ErrorCallback error) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Null when there is no capture device.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

std::shared_ptr<AudioInput> alsa_audio_input();
std::shared_ptr<AudioInput> no_audio_input();

struct WavOptions {
  enum class End {
    unplug,  // the error callback once, then nothing more until closed
    close,   // the stream ends itself and drops its callbacks
  };
  bool real_time = true;  // else buffers follow one another at once
  End at_end = End::unplug;
};

// PCM (unsigned 8-bit, signed 16- and 32-bit) and float (32- and 64-bit)
// WAV files of any rate and channel count, delivered in 10 ms buffers. A
// file that cannot be opened is no device.
std::shared_ptr<AudioInput> wav_audio_input(std::string path, WavOptions options);

// The engine's microphone: ALSA; in a build with test hooks the file that
// TESSIVAR_TEST_AUDIO_FILE names (real time, then unplugged), or none for
// the value "none".
std::shared_ptr<AudioInput> system_audio_input();

}  // namespace tessivar::platform
