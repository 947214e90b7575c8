/*
 * Holds what the audio backends share: format names, failure texts and the choice of microphone.
 * Failures are turned into text by kind, with the stage or the system's words mattering only for
 * some. The choice of source is made anew at each system_audio_input call.
 */
#include "platform/audio_input.hpp"

#include "base/test_hooks.hpp"

#include <array>

namespace tessivar::platform {
namespace {

class NoAudioInput final : public AudioInput {
 public:
  std::unique_ptr<InputDevice> default_input_device() override { return nullptr; }
};

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  // The enum value is the index, so this order must follow SampleFormat: i16 has value 1 and gives
  // "I16".
  static constexpr std::array<std::string_view, 10> kNames = {"I8",  "I16", "I32", "I64", "U8",
                                                              "U16", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<std::size_t>(format)];
}

AudioError audio_error(AudioFailure kind, AudioStage stage, std::string_view system_text) {
  switch (kind) {
    // The one kind whose text depends on the stage.
    case AudioFailure::device_gone:
      if (stage == AudioStage::start) return {"the device associated with the stream is no longer available"};
      return {"The requested device is no longer available. For example, it has been unplugged."};
    case AudioFailure::stream_type_not_supported: return {"The requested stream type is not supported by the device."};
    case AudioFailure::config_not_supported:
      return {"The requested stream configuration is not supported by the device."};
    case AudioFailure::invalid_argument:
      return {"The requested device does not support this capability (invalid argument)"};
    case AudioFailure::stream_id_overflow: return {"Adding a new stream ID would cause an overflow"};
    case AudioFailure::backend: break;
  }
  // Only this text carries system_text; the kinds above drop it.
  return {"A backend-specific error has occurred: " + std::string(system_text)};
}

std::shared_ptr<AudioInput> no_audio_input() { return std::make_shared<NoAudioInput>(); }

std::shared_ptr<AudioInput> system_audio_input() {
  const std::string file = test_hooks::build_value("AUDIO_FILE", "");
  // Tested before the general case, or "none" would be opened as a file name.
  if (file == "none") return no_audio_input();
  if (!file.empty()) return wav_audio_input(file, {});
  return alsa_audio_input();
}

}  // namespace tessivar::platform
