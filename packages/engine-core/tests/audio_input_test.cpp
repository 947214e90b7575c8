/*
 * Runs the audio input layer without a sound card, using ALSA's null device and WAV files that
 * play the microphone. Most tests take the same path: an input gives its default device, the
 * device reports its configuration or builds a stream for a callback, and the stream delivers once
 * started and stops when reset. Buffers and errors arrive on a delivery thread, so the tests
 * collect them under a mutex and wait on a condition variable. ALSA configuration and backend
 * choice go through environment variables, which belong to the whole process and must be set
 * before the device is asked for.
 */
#include "platform/audio_input.hpp"

#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The text expected for a lost device at the build, read_config and stream stages; the start stage
// has wording of its own.
const std::string kGone = "The requested device is no longer available. For example, it has been unplugged.";

using testing::kWavFloat;
using testing::kWavPcm;
using testing::write_wav;

// Sample i has the value i - 500, stored low byte first, so the data has both signs and a lost or
// repeated sample shows. Sample 0 is -500, or 0xFE0C, written as 0C FE.
std::string i16_samples(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    testing::put_le16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(i) - 500));
  return out;
}

TEST(AudioInput, FormatNamesAndDescriptions) {
  EXPECT_EQ(sample_format_name(SampleFormat::i8), "I8");
  EXPECT_EQ(sample_format_name(SampleFormat::u64), "U64");
  EXPECT_EQ(sample_format_name(SampleFormat::f64), "F64");
  struct Case {
    AudioFailure kind;
    AudioStage stage;
    std::string description;
  };
  // The detail "why" may appear only in the backend row; the other kinds have fixed texts and drop
  // it.
  const std::vector<Case> cases = {
      {AudioFailure::device_gone, AudioStage::build, kGone},
      {AudioFailure::device_gone, AudioStage::start, "the device associated with the stream is no longer available"},
      {AudioFailure::stream_id_overflow, AudioStage::build, "Adding a new stream ID would cause an overflow"},
      {AudioFailure::backend, AudioStage::stream, "A backend-specific error has occurred: why"},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_error(c.kind, c.stage, "why").description, c.description);
}

TEST(AudioInput, AlsaErrorsSortedIntoFailureKinds) {
  struct Case {
    int code;
    AudioStage stage;
    std::string description;
  };
  // The stage matters as much as the code: -EINVAL gives four different descriptions, and -ENODEV
  // changes its text at start. Codes with no kind of their own fall back to the backend error,
  // which ends in the system's text for the code.
  const std::vector<Case> cases = {
      {-ENODEV, AudioStage::read_config, kGone},
      {-ENODEV, AudioStage::build, kGone},
      {-ENXIO, AudioStage::stream, kGone},
      {-ENODEV, AudioStage::start, "the device associated with the stream is no longer available"},
      {-EINVAL, AudioStage::read_config, "The requested stream type is not supported by the device."},
      {-EINVAL, AudioStage::set_config, "The requested stream configuration is not supported by the device."},
      {-EINVAL, AudioStage::build, "The requested device does not support this capability (invalid argument)"},
      {-EINVAL, AudioStage::start, "A backend-specific error has occurred: Invalid argument"},
      {-EBUSY, AudioStage::build, "A backend-specific error has occurred: Device or resource busy"},
      {-EPIPE, AudioStage::stream, "A backend-specific error has occurred: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(alsa_error(c.code, c.stage).description, c.description);
  }
}

TEST(AudioInput, NoneHasNoDevice) { EXPECT_EQ(no_audio_input()->default_input_device(), nullptr); }

// ALSA reads the configuration that ALSA_CONFIG_PATH names, so a test can
// stand for a machine without sound cards, or with the null device as the
// default.
class AlsaConfig {
 public:
  explicit AlsaConfig(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // variable points to it.
    std::ofstream(dir_.path() / "asound.conf") << text;
    ::setenv("ALSA_CONFIG_PATH", (dir_.path() / "asound.conf").c_str(), 1);
  }
  // Runs before dir_ is destroyed, so the variable stops naming the file while the directory still
  // exists. An instance must therefore stay in scope for as long as a test uses ALSA.
  ~AlsaConfig() { ::unsetenv("ALSA_CONFIG_PATH"); }

 private:
  testing::TempDir dir_;
};

TEST(AudioInput, AlsaWithoutCaptureDeviceHasNone) {
  AlsaConfig none("");
  EXPECT_EQ(alsa_audio_input()->default_input_device(), nullptr);
}

TEST(AudioInput, AlsaNullDeviceDeliversBuffersUntilClosed) {
  AlsaConfig null_device("pcm.!default { type null }\n");
  auto device = alsa_audio_input()->default_input_device();
  ASSERT_NE(device, nullptr);
  auto config = device->default_input_config();
  ASSERT_TRUE(config) << config.error().description;
  EXPECT_EQ(config->rate, 48000u);
  EXPECT_EQ(config->channels, 2);
  EXPECT_EQ(config->format, SampleFormat::f32);

  // The callback refers to these four locals. They are declared before the stream so that they
  // outlive it, even when a failed ASSERT leaves the test early.
  std::mutex mu;
  std::condition_variable got;
  std::size_t buffers = 0;
  bool whole_frames = true;
  auto stream = device->build_input_stream(48000, 2, F32Callback([&](std::span<const float> b) {
                                             std::lock_guard lock(mu);
                                             ++buffers;
                                             // Two interleaved channels make a whole frame an even
                                             // number of floats. One odd or empty buffer turns the
                                             // flag false for good.
                                             whole_frames = whole_frames && b.size() % 2 == 0 && !b.empty();
                                             got.notify_all();
                                           }),
                                           [](const AudioError&) {});
  ASSERT_TRUE(stream) << stream.error().description;
  ASSERT_TRUE((*stream)->start());
  {
    // The block gives the lock back before the stream is reset. A callback still waiting for mu
    // could not return otherwise, and the reset would wait for its thread.
    std::unique_lock lock(mu);
    EXPECT_TRUE(got.wait_for(lock, 5s, [&] { return buffers >= 3; }));
    EXPECT_TRUE(whole_frames);
  }
  stream->reset();  // must return: the delivery thread ends with it

  // Zero channels must be refused while building, with the same text as -EINVAL at set_config.
  auto refused = device->build_input_stream(48000, 0, F32Callback([](std::span<const float>) {}), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, "The requested stream configuration is not supported by the device.");
}

#ifdef TESSIVAR_TEST_HOOKS
// The null device stands in for ALSA's default, so the unset case does not depend on the machine.
// The file's 22050 differs from the null device's 48000, so the rate tells which backend answered.
TEST(AudioInput, TestBuildsPickTheBackendFromTheEnvironment) {
  AlsaConfig null_device("pcm.!default { type null }\n");
  testing::TempDir dir;
  write_wav(dir.path() / "mic.wav", kWavPcm, 16, 22050, 1, i16_samples(10));
  struct Case {
    std::optional<std::string> value;
    std::uint32_t rate;  // 0: no device
  };
  const std::vector<Case> cases = {
      {"none", 0}, {(dir.path() / "mic.wav").string(), 22050}, {std::nullopt, 48000},  // ALSA's default device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) ::setenv("TESSIVAR_TEST_AUDIO_FILE", c.value->c_str(), 1);
    // The variable is cleared right after this call and before the ASSERT, so a failing case
    // leaves nothing behind for later tests.
    auto device = system_audio_input()->default_input_device();
    ::unsetenv("TESSIVAR_TEST_AUDIO_FILE");
    ASSERT_EQ(device != nullptr, c.rate != 0);
    if (c.rate != 0) EXPECT_EQ(device->default_input_config()->rate, c.rate);
  }
}
#endif

TEST(AudioInput, WavFormatsAsTheDeviceReportsThem) {
  testing::TempDir dir;
  struct Case {
    std::uint16_t code, bits;
    bool extensible;
    SampleFormat format;
  };
  const std::vector<Case> cases = {
      {kWavPcm, 8, false, SampleFormat::u8},     {kWavPcm, 16, false, SampleFormat::i16},
      {kWavPcm, 32, false, SampleFormat::i32},   {kWavFloat, 32, false, SampleFormat::f32},
      {kWavFloat, 64, false, SampleFormat::f64}, {kWavFloat, 32, true, SampleFormat::f32},
      {kWavPcm, 16, true, SampleFormat::i16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.bits) + (c.extensible ? " extensible" : ""));
    const fs::path file = dir.path() / "f.wav";
    // Ten frames of three channels: at 16 bits that is 3 * 16 / 8 * 10 = 60 bytes. An extensible
    // header must lead to the same sample format as a plain one.
    write_wav(file, c.code, c.bits, 44100, 3, std::string(3 * c.bits / 8 * 10, '\0'), c.extensible);
    auto device = wav_audio_input(file, {})->default_input_device();
    ASSERT_NE(device, nullptr);
    auto config = device->default_input_config();
    ASSERT_TRUE(config) << config.error().description;
    EXPECT_EQ(config->rate, 44100u);
    EXPECT_EQ(config->channels, 3);
    EXPECT_EQ(config->format, c.format);
  }
}

// A missing file means no device at all, while a file that exists but cannot be used gives a
// device whose configuration fails. The second case lets the reason reach the caller.
TEST(AudioInput, WavFilesThatAreNoMicrophone) {
  testing::TempDir dir;
  EXPECT_EQ(wav_audio_input(dir.path() / "missing.wav", {})->default_input_device(), nullptr);

  std::ofstream(dir.path() / "text.wav") << "hello, not a sound";
  write_wav(dir.path() / "24.wav", kWavPcm, 24, 48000, 1, std::string(30, '\0'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text.wav", "A backend-specific error has occurred: not a WAV file"},
      {"24.wav", "The requested stream type is not supported by the device."},
  };
  for (const auto& [name, description] : cases) {
    auto device = wav_audio_input(dir.path() / name, {})->default_input_device();
    ASSERT_NE(device, nullptr);
    auto config = device->default_input_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().description, description);
  }
}

// What one stream delivered, filled on the delivery thread.
struct Delivered {
  // Guards the three vectors; both callbacks hold it while they append, then notify changed.
  std::mutex mu;
  std::condition_variable changed;
  // One entry per buffer, whereas samples joins the contents of all of them.
  std::vector<std::size_t> sizes;
  std::vector<std::int16_t> samples;
  std::vector<std::string> errors;

  // The predicate runs with mu held, so it may read the fields but must not lock mu itself.
  // Returns false if it still fails after five seconds.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return pred(*this); });
  }
};

// Each callback keeps a copy of token, so the caller can tell from its use count whether the
// callbacks still exist. The device is dropped on return and the stream has to work without it;
// out must outlive the stream.
std::unique_ptr<InputStream> wav_stream(const fs::path& file, WavOptions options, Delivered& out,
                                        std::shared_ptr<int> token) {
  auto device = wav_audio_input(file, options)->default_input_device();
  auto stream = device->build_input_stream(16000, 1, I16Callback([&out, token](std::span<const std::int16_t> b) {
                                             std::lock_guard lock(out.mu);
                                             out.sizes.push_back(b.size());
                                             out.samples.insert(out.samples.end(), b.begin(), b.end());
                                             out.changed.notify_all();
                                           }),
                                           [&out, token](const AudioError& e) {
                                             std::lock_guard lock(out.mu);
                                             out.errors.push_back(e.description);
                                             out.changed.notify_all();
                                           });
  // An ASSERT cannot be used in a function that returns a value, so a failed build is recorded
  // here and gives the caller null.
  EXPECT_TRUE(stream);
  return stream ? std::move(*stream) : nullptr;
}

TEST(AudioInput, WavDeliversTenMillisecondBuffersThenEndsAsAsked) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "mono16k.wav";
  write_wav(file, kWavPcm, 16, 16000, 1, i16_samples(1000));
  std::vector<std::int16_t> want;
  // The same i - 500 values that i16_samples writes.
  for (int i = 0; i < 1000; ++i) want.push_back(static_cast<std::int16_t>(i - 500));

  for (auto end : {WavOptions::End::unplug, WavOptions::End::close}) {
    SCOPED_TRACE(end == WavOptions::End::unplug ? "unplug" : "close");
    Delivered out;
    auto token = std::make_shared<int>();
    // Without real-time pacing the file need not take its 62.5 ms of playing time.
    auto stream = wav_stream(file, {.real_time = false, .at_end = end}, out, token);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(token.use_count(), 3);  // both callbacks hold it
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(out.wait([](Delivered& d) { return d.samples.size() == 1000; }));
    // Ten milliseconds at 16000 Hz are 160 samples, so 1000 samples make six full buffers and a
    // last one of 40, delivered short without padding.
    EXPECT_EQ(out.sizes, (std::vector<std::size_t>{160, 160, 160, 160, 160, 160, 40}));
    EXPECT_EQ(out.samples, want);
    if (end == WavOptions::End::unplug) {
      ASSERT_TRUE(out.wait([](Delivered& d) { return !d.errors.empty(); }));
      EXPECT_EQ(out.errors, std::vector<std::string>{kGone});
      EXPECT_EQ(token.use_count(), 3);  // kept until closed
    } else {
      // Nothing signals that the callbacks were dropped, so the count is polled, for at least half
      // a second before giving up.
      for (int i = 0; i < 500 && token.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(token.use_count(), 1);  // the stream dropped its callbacks itself
      EXPECT_TRUE(out.errors.empty());
    }
    stream.reset();
    // In the unplug case this shows that closing the stream frees both callbacks before reset
    // returns.
    EXPECT_EQ(token.use_count(), 1);
  }
}

TEST(AudioInput, WavInRealTimeAndClosedEarly) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "mono16k.wav";
  write_wav(file, kWavPcm, 16, 16000, 1, i16_samples(16000));  // one second
  Delivered out;
  const auto begun = std::chrono::steady_clock::now();
  auto stream = wav_stream(file, {.real_time = true, .at_end = WavOptions::End::unplug}, out, nullptr);
  ASSERT_TRUE(stream->start());
  ASSERT_TRUE(out.wait([](Delivered& d) { return d.sizes.size() >= 10; }));
  // Ten buffers hold 100 ms of sound, and each must come after its own 10 ms have passed. Were the
  // first sent at once, the tenth would come at about 90 ms and fail this bound.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 95ms);
  stream.reset();  // mid-file, without waiting out the rest
  // Playing the file to its end would take a full second, so a reset that waited for it would
  // exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 900ms);
  // Closing early is not an unplug, so the error callback stays silent although at_end asks for
  // one at the end of the file.
  EXPECT_TRUE(out.errors.empty());
}

TEST(AudioInput, WavStreamMustMatchTheFile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "mono16k.wav";
  write_wav(file, kWavPcm, 16, 16000, 1, i16_samples(10));
  auto device = wav_audio_input(file, {})->default_input_device();
  // Each attempt differs from the file in one respect only, the rate here and the sample type in
  // the next, so neither check can hide behind the other.
  auto wrong_rate = device->build_input_stream(48000, 1, I16Callback([](std::span<const std::int16_t>) {}), nullptr);
  auto wrong_format = device->build_input_stream(16000, 1, F32Callback([](std::span<const float>) {}), nullptr);
  // The loop goes over pointers because a result owns its stream and cannot be copied into a list.
  for (auto* built : {&wrong_rate, &wrong_format}) {
    ASSERT_FALSE(*built);
    EXPECT_EQ(built->error().description, "The requested stream configuration is not supported by the device.");
  }
}

}  // namespace
}  // namespace tessivar::platform
