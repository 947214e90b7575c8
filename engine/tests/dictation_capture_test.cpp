#include "dictation/gate.hpp"
#include "dictation/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace tessivar::dictation {
namespace {

using namespace std::chrono_literals;

// An independent double-precision model of the converter: the filtered frame
// means laid on a line that starts at 0.0, sampled every rate/16000 frames.
std::vector<double> model_resample(std::uint32_t rate, std::size_t channels, const std::vector<float>& samples) {
  const double alpha = rate <= 16000 ? 1.0 : (1.0 / rate) / (1.0 / rate + 1.0 / (2.0 * std::numbers::pi * 7000.0));
  std::vector<double> line{0.0};
  double s = 0.0;
  for (std::size_t at = 0; at < samples.size(); at += channels) {
    double mean = 0.0;
    for (std::size_t c = 0; c < channels; ++c) mean += samples[at + c];
    s += (mean / static_cast<double>(channels) - s) * alpha;
    line.push_back(s);
  }
  const double step = rate / 16000.0;
  std::vector<double> out{0.0};
  for (std::size_t k = 1; k * step <= static_cast<double>(line.size() - 1); ++k) {
    const double u = k * step;
    const auto j = static_cast<std::size_t>(std::ceil(u));
    out.push_back(line[j - 1] + (line[j] - line[j - 1]) * (u - static_cast<double>(j - 1)));
  }
  return out;
}

std::vector<float> tone_frames(std::size_t first, std::size_t frames, std::uint32_t rate, std::size_t channels) {
  std::vector<float> out;
  for (std::size_t f = first; f < first + frames; ++f) {
    const double t = static_cast<double>(f) / rate;
    for (std::size_t c = 0; c < channels; ++c)
      out.push_back(static_cast<float>((0.5 - 0.2 * c) * std::sin(2 * std::numbers::pi * (440.0 + 560.0 * c) * t + c)));
  }
  return out;
}

void expect_near_model(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "output " << i;
}

struct ModelCase {
  std::string name;
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t frames_per_buffer;
  std::size_t buffers;
  std::vector<std::size_t> outputs_after;  // output count after each buffer
};

TEST(DictationResampler, MatchesTheModelAcrossBuffers) {
  // The first output is the leading 0.0, so the first buffer yields one more.
  const std::vector<ModelCase> cases = {
      {"48 kHz stereo, 10 ms buffers", 48000, 2, 480, 3, {161, 321, 481}},
      {"44.1 kHz mono, uneven buffers", 44100, 1, 100, 4, {37, 73, 109, 146}},
      {"16 kHz mono", 16000, 1, 160, 2, {161, 321}},
      {"8 kHz stereo", 8000, 2, 80, 2, {161, 321}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resampler r(c.rate, c.channels);
    std::vector<float> all;
    for (std::size_t b = 0; b < c.buffers; ++b) {
      auto buffer = tone_frames(b * c.frames_per_buffer, c.frames_per_buffer, c.rate, c.channels);
      r.feed(buffer);
      all.insert(all.end(), buffer.begin(), buffer.end());
      EXPECT_EQ(r.output().size(), c.outputs_after[b]) << "after buffer " << b;
    }
    expect_near_model(r.output(), model_resample(c.rate, c.channels, all));
  }
}

TEST(DictationResampler, FiltersOnlyAbove16k) {
  EXPECT_NEAR(Resampler(48000, 2).alpha(), 0.4782, 1e-4);
  EXPECT_NEAR(Resampler(44100, 1).alpha(), (1.0 / 44100) / (1.0 / 44100 + 2.273642e-5), 1e-5);
  EXPECT_EQ(Resampler(16000, 1).alpha(), 1.0f);
  EXPECT_EQ(Resampler(8000, 1).alpha(), 1.0f);
}

struct ExactCase {
  std::string name;
  std::uint32_t rate;
  std::uint16_t channels;
  std::vector<std::vector<float>> buffers;
  std::vector<float> expected;
};

TEST(DictationResampler, ExactOutputs) {
  const std::vector<ExactCase> cases = {
      {"16 kHz: the first input gives 0.0 and the sample", 16000, 1, {{0.5f, -0.25f}, {0.75f}}, {0.0f, 0.5f, -0.25f, 0.75f}},
      {"8 kHz: the halfway point, then the input", 8000, 1, {{0.5f}, {-0.5f}}, {0.0f, 0.25f, 0.5f, 0.0f, -0.5f}},
      {"a channel count of 0 is used as 1", 16000, 0, {{0.5f, -0.25f}}, {0.0f, 0.5f, -0.25f}},
      {"a short last frame is the mean of what it has", 16000, 2, {{0.2f, 0.4f, 0.9f}}, {0.0f, 0.3f, 0.9f}},
      {"frames do not run across buffers", 16000, 2, {{0.2f}, {0.4f, 0.9f}}, {0.0f, 0.2f, 0.65f}},
      {"an empty buffer yields nothing", 16000, 1, {{}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resampler r(c.rate, c.channels);
    for (const auto& b : c.buffers) r.feed(b);
    ASSERT_EQ(r.output().size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(r.output()[i], c.expected[i]) << "output " << i;
  }
}

TEST(DictationChunk, ConvertsByClampScaleAndTruncation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.99999f, 32766}, {1.0f, 32767}, {-1.0f, -32767},
      {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},        {nan, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

TEST(DictationChunk, LevelIsTheRmsOfTheFloats) {
  std::vector<float> floats(kChunkSamples);
  for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = i % 2 ? -0.8f : 0.6f;
  auto chunk = AudioChunk::from_floats(std::span<const float, kChunkSamples>(floats.data(), kChunkSamples));
  EXPECT_NEAR(chunk.level, std::sqrt(0.5), 1e-6);
  EXPECT_EQ(chunk.samples[0], 19660);
  EXPECT_EQ(chunk.samples[1], -26213);
}

TEST(DictationChunk, TakesWholeChunksAndKeepsTheRest) {
  std::vector<float> samples(700);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1000.0f;
  auto chunks = take_chunks(samples);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].samples[0], to_pcm16(0.32f));
  ASSERT_EQ(samples.size(), 60u);
  EXPECT_FLOAT_EQ(samples.front(), 0.64f);
  EXPECT_FLOAT_EQ(samples.back(), 0.699f);
  std::vector<float> short_of_a_chunk(319);
  EXPECT_TRUE(take_chunks(short_of_a_chunk).empty());
  EXPECT_EQ(short_of_a_chunk.size(), 319u);
}

// A chunk of a given level whose samples all carry its number, so the send
// buffer shows which chunks passed.
AudioChunk numbered(std::int16_t number, float level) {
  AudioChunk chunk;
  chunk.samples.fill(number);
  chunk.level = level;
  return chunk;
}

std::vector<std::int16_t> chunk_numbers(const std::vector<std::int16_t>& send) {
  EXPECT_EQ(send.size() % kChunkSamples, 0u);
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at < send.size(); at += kChunkSamples) out.push_back(send[at]);
  return out;
}

TEST(DictationGate, ThresholdIsStrict) {
  VoiceGate gate;
  std::vector<std::int16_t> send;
  EXPECT_FLOAT_EQ(gate.threshold(), 0.009f);
  EXPECT_FALSE(gate.admit(numbered(1, gate.threshold()), send));
  EXPECT_FALSE(gate.speaking());
  EXPECT_TRUE(send.empty());

  VoiceGate fresh;
  EXPECT_TRUE(fresh.admit(numbered(1, 0.01f), send));
  EXPECT_TRUE(fresh.speaking());
}

TEST(DictationGate, OneLoudChunkSendsPreRollAndHangover) {
  VoiceGate gate;
  std::vector<std::int16_t> send;
  std::int16_t n = 0;
  for (; n < 100; ++n) gate.admit(numbered(n, 0.001f), send);
  EXPECT_TRUE(send.empty());
  gate.admit(numbered(n++, 0.1f), send);
  // The hang-over keeps "speaking" for the 20 chunks after the loud one.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(gate.speaking()) << i;
    gate.admit(numbered(n++, 0.001f), send);
  }
  EXPECT_FALSE(gate.speaking());
  for (int i = 0; i < 30; ++i) gate.admit(numbered(n++, 0.001f), send);

  std::vector<std::int16_t> expected;
  for (std::int16_t k = 85; k <= 120; ++k) expected.push_back(k);
  EXPECT_EQ(chunk_numbers(send), expected);  // 36 chunks: 15 + 1 + 20
}

TEST(DictationGate, SpeechAgainWithinTheHangoverAddsNoPreRoll) {
  VoiceGate gate;
  std::vector<std::int16_t> send;
  std::int16_t n = 0;
  for (; n < 20; ++n) gate.admit(numbered(n, 0.001f), send);
  gate.admit(numbered(n++, 0.1f), send);
  for (int i = 0; i < 5; ++i) gate.admit(numbered(n++, 0.001f), send);
  gate.admit(numbered(n++, 0.1f), send);
  std::vector<std::int16_t> expected;
  for (std::int16_t k = 5; k < n; ++k) expected.push_back(k);
  EXPECT_EQ(chunk_numbers(send), expected);
}

TEST(DictationGate, FloorFollowsTheLevel) {
  const struct {
    float level;
    float floor;
  } steps[] = {
      {0.001f, 0.9f * 0.003f + 0.1f * 0.001f},        // below the floor: fast
      {0.005f, 0.995f * 0.003f + 0.005f * 0.005f},    // between floor and threshold
      {0.1f, 0.9995f * 0.003f + 0.0005f * 0.1f},      // speech: slow
  };
  for (const auto& s : steps) {
    VoiceGate gate;
    std::vector<std::int16_t> send;
    gate.admit(numbered(0, s.level), send);
    EXPECT_FLOAT_EQ(gate.floor(), s.floor) << s.level;
  }

  VoiceGate quiet;
  VoiceGate loud;
  std::vector<std::int16_t> send;
  for (int i = 0; i < 400; ++i) {
    quiet.admit(numbered(0, 0.0f), send);
    loud.admit(numbered(0, 1.0f), send);
  }
  EXPECT_FLOAT_EQ(quiet.floor(), 0.0005f);
  EXPECT_FLOAT_EQ(quiet.threshold(), 0.008f);
  EXPECT_FLOAT_EQ(loud.floor(), 0.05f);
  EXPECT_FLOAT_EQ(loud.threshold(), 0.15f);
}

const auto kT0 = AudioClock::time_point{} + 1h;

TEST(DictationMeter, LevelEventsAtMostEvery100ms) {
  const struct {
    float peak;
    double level;
  } cases[] = {{0.25f, 1.0}, {0.9f, 1.0}, {0.05f, 0.2}, {0.0f, 0.0}};
  for (const auto& c : cases) {
    Meter meter(kT0);
    VoiceGate gate;
    meter.peak = c.peak;
    EXPECT_FALSE(level_event(meter, gate, kT0 + 99ms));
    auto event = level_event(meter, gate, kT0 + 100ms);
    ASSERT_TRUE(event) << c.peak;
    EXPECT_EQ(event->name, "level");
    EXPECT_EQ(event->data, (nlohmann::json{{"level", c.level}, {"speaking", false}})) << event->data.dump();
    EXPECT_EQ(meter.peak, 0.0f);
    EXPECT_EQ(meter.last_level, kT0 + 100ms);
    EXPECT_FALSE(level_event(meter, gate, kT0 + 150ms));
  }
}

TEST(DictationMeter, PeakAndSpeechTime) {
  Meter meter(kT0);
  VoiceGate gate;
  std::vector<std::int16_t> send;
  meter_and_gate(numbered(0, 0.003f), gate, meter, send, kT0 + 1s);
  EXPECT_EQ(meter.last_speech, kT0);
  meter_and_gate(numbered(0, std::numeric_limits<float>::quiet_NaN()), gate, meter, send, kT0 + 2s);
  EXPECT_FLOAT_EQ(meter.peak, 0.003f);
  meter_and_gate(numbered(0, 0.2f), gate, meter, send, kT0 + 3s);
  EXPECT_FLOAT_EQ(meter.peak, 0.2f);
  EXPECT_EQ(meter.last_speech, kT0 + 3s);
  auto event = level_event(meter, gate, kT0 + 3s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data["speaking"], true);
}

TEST(DictationMeter, SilenceEightSecondsAfterSpeechOnceReady) {
  Meter meter(kT0);
  EXPECT_FALSE(silence_event(meter, false, kT0 + 60s));
  EXPECT_FALSE(silence_event(meter, true, kT0 + 8s - 1ms));
  auto event = silence_event(meter, true, kT0 + 8s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "silence");
  EXPECT_EQ(event->data, nlohmann::json::object());
}

// 48 kHz stereo float in 10 ms buffers: quiet, half a second of tone, quiet.
TEST(DictationAudioPath, GatesSpeechWithPreRollAndHangover) {
  AudioPath path(48000, 2, kT0);
  const std::size_t quiet = 200, loud = 50;  // buffers
  std::vector<double> levels;
  std::vector<bool> speaking;
  for (std::size_t b = 0; b < quiet + loud + quiet; ++b) {
    const auto now = kT0 + b * 10ms;
    auto buffer = tone_frames(b * 480, 480, 48000, 2);
    if (b < quiet || b >= quiet + loud) std::fill(buffer.begin(), buffer.end(), 0.0f);
    take_audio(path, buffer, now);
    if (auto event = level_event(path.meter, path.gate, now)) {
      levels.push_back(event->data["level"].get<double>());
      speaking.push_back(event->data["speaking"].get<bool>());
    }
  }
  // 25 loud chunks, give or take the edges, with 15 before and 20 after.
  const std::size_t chunks = path.send.size() / kChunkSamples;
  EXPECT_EQ(path.send.size() % kChunkSamples, 0u);
  EXPECT_GE(chunks, 15u + 24u + 20u);
  EXPECT_LE(chunks, 15u + 27u + 20u);
  std::size_t silent_head = 0;
  while (silent_head < path.send.size() && path.send[silent_head] == 0) ++silent_head;
  EXPECT_GE(silent_head, 15u * kChunkSamples - kChunkSamples);
  EXPECT_LE(silent_head, 16u * kChunkSamples);
  EXPECT_GE(path.meter.last_speech, kT0 + (quiet + loud - 2) * 10ms);

  // One event every 100 ms (event i after buffer 10(i+1)), loud and
  // speaking while the tone plays, speaking through the hang-over after it.
  ASSERT_EQ(levels.size(), 44u);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i >= 20 && i <= 24) EXPECT_GT(levels[i], 0.5) << i;
    if (i < 19 || i > 25) EXPECT_EQ(levels[i], 0.0) << i;
    if (i >= 20 && i <= 27) EXPECT_TRUE(speaking[i]) << i;
    if (i < 19 || i > 29) EXPECT_FALSE(speaking[i]) << i;
  }
}

}  // namespace
}  // namespace tessivar::dictation
