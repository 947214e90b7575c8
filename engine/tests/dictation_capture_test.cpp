/*
 * Follows microphone audio through the dictation code, first stage by stage and then as a whole.
 * Buffers become 16 kHz mono floats, then chunks of 320 16-bit samples with a level; a voice gate
 * appends the chunks worth sending to a send buffer, and a meter turns levels and times into
 * events. These stages are handed their time as an argument, so their tests need no waiting. The
 * capture tests start a real thread that passes buffers through a channel until it is stopped
 * through a StopSlot, and they find that thread by name under Linux's /proc.
 */
#include "dictation/capture.hpp"
#include "dictation/gate.hpp"
#include "dictation/resampler.hpp"
#include "support/run_coro.hpp"
#include "support/spoken_wav.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::dictation {
namespace {

using namespace std::chrono_literals;

// An independent double-precision model of the converter: the filtered frame
// means laid on a line that starts at 0.0, sampled every rate/16000 frames.
std::vector<double> model_resample(std::uint32_t rate, std::size_t channels, const std::vector<float>& samples) {
  // The factor of a one-pole low-pass at 7000 Hz: dt / (dt + RC) with dt = 1/rate and RC =
  // 1/(2*pi*7000). At 48 kHz that is 20.83 / (20.83 + 22.74) microseconds, about 0.478. At 16 kHz
  // and below, 1.0 passes the samples unchanged.
  const double alpha = rate <= 16000 ? 1.0 : (1.0 / rate) / (1.0 / rate + 1.0 / (2.0 * std::numbers::pi * 7000.0));
  // line[n] is the n-th filtered frame and line[0] the 0.0 before the first one, so positions on
  // the line count frames from that 0.0.
  std::vector<double> line{0.0};
  double s = 0.0;
  // Reads whole frames only: the number of samples has to be a multiple of the channel count, as
  // it is in the cases that use the model.
  for (std::size_t at = 0; at < samples.size(); at += channels) {
    double mean = 0.0;
    for (std::size_t c = 0; c < channels; ++c) mean += samples[at + c];
    s += (mean / static_cast<double>(channels) - s) * alpha;
    line.push_back(s);
  }
  // Input frames per output sample: 3.0 at 48 kHz, 2.75625 at 44.1 kHz, 0.5 at 8 kHz.
  const double step = rate / 16000.0;
  std::vector<double> out{0.0};
  // Output 0 is already there, so k starts at 1. The bound keeps the right-hand neighbour on the
  // line: with 480 frames and a step of 3, k runs to 160, which makes 161 outputs.
  for (std::size_t k = 1; k * step <= static_cast<double>(line.size() - 1); ++k) {
    const double u = k * step;
    // u is above 0, so j is at least 1 and j - 1 cannot wrap. For u = 2.75625, j is 3 and the
    // result lies 0.75625 of the way from line[2] to line[3]; a whole u gives line[j] itself.
    const auto j = static_cast<std::size_t>(std::ceil(u));
    out.push_back(line[j - 1] + (line[j] - line[j - 1]) * (u - static_cast<double>(j - 1)));
  }
  return out;
}

// Time comes from the absolute frame number, so buffers made one after another continue the same
// wave. Channel 0 is 440 Hz at 0.5 and channel 1 is 1000 Hz at 0.3, shifted in phase, so mixed-up
// channels do not cancel out unnoticed.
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
  // A failed ASSERT leaves only this helper, not the calling test, which is enough to keep the
  // loop from reading past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "output " << i;
}

struct ModelCase {
  std::string name;
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t frames_per_buffer;
  std::size_t buffers;
  // Whole steps that fit in the frames so far, plus one for the leading 0.0. At 44.1 kHz, 100
  // frames hold 36 steps of 2.75625, so 37 outputs; 400 frames hold 145, so 146.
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
      // The model gets the buffers joined into one. Agreement then shows that filter state and
      // position carry over from buffer to buffer.
      all.insert(all.end(), buffer.begin(), buffer.end());
      EXPECT_EQ(r.output().size(), c.outputs_after[b]) << "after buffer " << b;
    }
    expect_near_model(r.output(), model_resample(c.rate, c.channels, all));
  }
}

TEST(DictationResampler, FiltersOnlyAbove16k) {
  EXPECT_NEAR(Resampler(48000, 2).alpha(), 0.4782, 1e-4);
  // 2.273642e-5 is 1/(2*pi*7000), the RC value of the 7000 Hz filter in seconds; the factor comes
  // to about 0.499.
  EXPECT_NEAR(Resampler(44100, 1).alpha(), (1.0 / 44100) / (1.0 / 44100 + 2.273642e-5), 1e-5);
  // Compared exactly: only a factor of precisely 1.0 lets samples through unaltered.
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
  // At 8 kHz the step is 0.5, so 0.5 after the leading 0.0 gives 0.25 and 0.5, and -0.5 after it
  // gives 0.0 and -0.5. With two channels, a lone 0.2 ending a buffer is a frame of its own, and
  // the next buffer starts afresh with (0.4 + 0.9) / 2 = 0.65.
  const std::vector<ExactCase> cases = {
      {"16 kHz: the first input gives 0.0 and the sample",
       16000,
       1,
       {{0.5f, -0.25f}, {0.75f}},
       {0.0f, 0.5f, -0.25f, 0.75f}},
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
    // An empty buffer leaves even the leading 0.0 out; that sample comes with the first real
    // input.
    ASSERT_EQ(r.output().size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(r.output()[i], c.expected[i]) << "output " << i;
  }
}

TEST(DictationChunk, ConvertsByClampScaleAndTruncation) {
  // A NaN has a case of its own because converting one to an integer is undefined in C++, so its 0
  // has to be made deliberately.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.99999f, 32766}, {1.0f, 32767}, {-1.0f, -32767},
      {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},         {nan, 0},
  };
  // Clamped to -1..1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and so 16383,
  // and 0.99999 gives 32766. The scale is the same on both sides, so full negative is -32767, not
  // -32768.
  for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

TEST(DictationChunk, LevelIsTheRmsOfTheFloats) {
  std::vector<float> floats(kChunkSamples);
  // The squares are 0.36 and 0.64 in turn, with a mean of 0.5, so the level is its root, about
  // 0.707. The 16-bit samples are 0.6 * 32767 cut to 19660 and -0.8 * 32767 cut to -26213.
  for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = i % 2 ? -0.8f : 0.6f;
  auto chunk = AudioChunk::from_floats(std::span<const float, kChunkSamples>(floats.data(), kChunkSamples));
  EXPECT_NEAR(chunk.level, std::sqrt(0.5), 1e-6);
  EXPECT_EQ(chunk.samples[0], 19660);
  EXPECT_EQ(chunk.samples[1], -26213);
}

TEST(DictationChunk, TakesWholeChunksAndKeepsTheRest) {
  std::vector<float> samples(700);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1000.0f;
  // Takes 2 * 320 = 640 samples off the front of the caller's vector and leaves the other 60 for
  // the next call. The second chunk therefore starts at 0.32 and the rest at 0.64.
  auto chunks = take_chunks(samples);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].samples[0], to_pcm16(0.32f));
  ASSERT_EQ(samples.size(), 60u);
  EXPECT_FLOAT_EQ(samples.front(), 0.64f);
  EXPECT_FLOAT_EQ(samples.back(), 0.699f);
  // One sample short of a chunk: nothing is taken and the vector keeps its length.
  std::vector<float> short_of_a_chunk(319);
  EXPECT_TRUE(take_chunks(short_of_a_chunk).empty());
  EXPECT_EQ(short_of_a_chunk.size(), 319u);
}

// A chunk of a given level whose samples all carry its number, so the send
// buffer shows which chunks passed.
AudioChunk numbered(std::int16_t number, float level) {
  AudioChunk chunk;
  chunk.samples.fill(number);
  // Set by hand and unrelated to the samples. The gate tests rely on the gate going by this level
  // alone.
  chunk.level = level;
  return chunk;
}

std::vector<std::int16_t> chunk_numbers(const std::vector<std::int16_t>& send) {
  // The gate must append whole chunks, or the first sample of each block of 320 would no longer be
  // a chunk's number.
  EXPECT_EQ(send.size() % kChunkSamples, 0u);
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at < send.size(); at += kChunkSamples) out.push_back(send[at]);
  return out;
}

TEST(DictationGate, ThresholdIsStrict) {
  VoiceGate gate;
  std::vector<std::int16_t> send;
  // A new gate has a noise floor of 0.003, and the threshold is three times that.
  EXPECT_FLOAT_EQ(gate.threshold(), 0.009f);
  EXPECT_FALSE(gate.admit(numbered(1, gate.threshold()), send));
  EXPECT_FALSE(gate.speaking());
  EXPECT_TRUE(send.empty());

  // A new gate, because admitting a chunk moves the floor and with it the threshold of the first
  // one.
  VoiceGate fresh;
  EXPECT_TRUE(fresh.admit(numbered(1, 0.01f), send));
  EXPECT_TRUE(fresh.speaking());
}

TEST(DictationGate, OneLoudChunkSendsPreRollAndHangover) {
  VoiceGate gate;
  std::vector<std::int16_t> send;
  std::int16_t n = 0;
  // A hundred quiet chunks are far more than the pre-roll holds, so the old ones have to be
  // dropped.
  for (; n < 100; ++n) gate.admit(numbered(n, 0.001f), send);
  EXPECT_TRUE(send.empty());
  gate.admit(numbered(n++, 0.1f), send);
  // The hang-over keeps "speaking" for the 20 chunks after the loud one.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(gate.speaking()) << i;
    gate.admit(numbered(n++, 0.001f), send);
  }
  // The 20th quiet chunk ends the speaking state but is itself still sent, which is why the
  // numbers below reach 120.
  EXPECT_FALSE(gate.speaking());
  for (int i = 0; i < 30; ++i) gate.admit(numbered(n++, 0.001f), send);

  std::vector<std::int16_t> expected;
  // Chunk 100 is the loud one: 85 to 99 are the pre-roll before it and 101 to 120 the hang-over
  // after it.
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
  // Chunk 20 is loud and brings 5 to 19 with it, the hang-over sends 21 to 25, and 26 is loud
  // again. A second pre-roll at 26 would repeat chunks already sent; here 5 to 26 appear once
  // each.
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
  // Each level meets a new gate at floor 0.003, and the weight of the new level depends on where
  // it lies: 0.1 below the floor gives 0.0028, 0.005 between floor and threshold gives 0.00301,
  // 0.0005 for speech gives 0.0030485.
  for (const auto& s : steps) {
    VoiceGate gate;
    std::vector<std::int16_t> send;
    gate.admit(numbered(0, s.level), send);
    EXPECT_FLOAT_EQ(gate.floor(), s.floor) << s.level;
  }

  VoiceGate quiet;
  VoiceGate loud;
  std::vector<std::int16_t> send;
  // Long enough for both gates to reach their limits: silence gets the floor down to 0.0005 in
  // under 20 chunks, full level needs about 100 to lift it to 0.05.
  for (int i = 0; i < 400; ++i) {
    quiet.admit(numbered(0, 0.0f), send);
    loud.admit(numbered(0, 1.0f), send);
  }
  EXPECT_FLOAT_EQ(quiet.floor(), 0.0005f);
  // Three times the floor would be 0.0015 here, but the threshold does not go below 0.008, so
  // faint noise in a very quiet room does not count as speech. At the upper limit it is 3 * 0.05 =
  // 0.15.
  EXPECT_FLOAT_EQ(quiet.threshold(), 0.008f);
  EXPECT_FLOAT_EQ(loud.floor(), 0.05f);
  EXPECT_FLOAT_EQ(loud.threshold(), 0.15f);
}

// A made-up starting time. The meter functions are handed their time, so these tests step through
// seconds without waiting.
const auto kT0 = AudioClock::time_point{} + 1h;

TEST(DictationMeter, LevelEventsAtMostEvery100ms) {
  const struct {
    float peak;
    double level;
  } cases[] = {{0.25f, 1.0}, {0.9f, 1.0}, {0.05f, 0.2}, {0.0f, 0.0}};
  // The level is four times the peak, capped at 1.0: 0.05 gives 0.2, and 0.25 already gives 1.0.
  // The comparison is exact, so the event has to carry a rounded 0.2, not the float product.
  for (const auto& c : cases) {
    Meter meter(kT0);
    VoiceGate gate;
    meter.peak = c.peak;
    // A call that comes too early must leave the peak alone, or the event one millisecond later
    // would have lost it.
    EXPECT_FALSE(level_event(meter, gate, kT0 + 99ms));
    auto event = level_event(meter, gate, kT0 + 100ms);
    ASSERT_TRUE(event) << c.peak;
    EXPECT_EQ(event->name, "level");
    EXPECT_EQ(event->data, (nlohmann::json{{"level", c.level}, {"speaking", false}})) << event->data.dump();
    // Making an event starts a new interval: the peak goes back to 0 and the next event is due 100
    // ms after this one.
    EXPECT_EQ(meter.peak, 0.0f);
    EXPECT_EQ(meter.last_level, kT0 + 100ms);
    EXPECT_FALSE(level_event(meter, gate, kT0 + 150ms));
  }
}

TEST(DictationMeter, PeakAndSpeechTime) {
  Meter meter(kT0);
  VoiceGate gate;
  std::vector<std::int16_t> send;
  // 0.003 raises the peak but is below the threshold of 0.009, so the time of last speech stays
  // where the constructor put it.
  meter_and_gate(numbered(0, 0.003f), gate, meter, send, kT0 + 1s);
  EXPECT_EQ(meter.last_speech, kT0);
  // A NaN must not displace the peak already measured.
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
  // Before the session is ready no silence is reported, however long it lasts. After that, the 8
  // seconds run from last_speech, which starts at the meter's creation when nobody has spoken.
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
    // Silence is made by zeroing a piece of the running tone, so the loud part starts in the
    // middle of the wave and not at frame 0.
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
  // A 10 ms buffer gives half a chunk, so 50 loud buffers are 25 chunks. The bounds allow for
  // chunk edges that do not fall on the start and end of the tone.
  EXPECT_GE(chunks, 15u + 24u + 20u);
  EXPECT_LE(chunks, 15u + 27u + 20u);
  std::size_t silent_head = 0;
  while (silent_head < path.send.size() && path.send[silent_head] == 0) ++silent_head;
  // The pre-roll is 15 chunks of exact zeros, 4800 samples. One chunk either way covers where in
  // its chunk the tone begins.
  EXPECT_GE(silent_head, 15u * kChunkSamples - kChunkSamples);
  EXPECT_LE(silent_head, 16u * kChunkSamples);
  EXPECT_GE(path.meter.last_speech, kT0 + (quiet + loud - 2) * 10ms);

  // One event every 100 ms (event i after buffer 10(i+1)), loud and
  // speaking while the tone plays, speaking through the hang-over after it.
  ASSERT_EQ(levels.size(), 44u);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Event i comes at 100 * (i + 1) ms and the tone plays from 2000 to 2500 ms, so events 20 to
    // 24 are loud. The hang-over of 20 chunks adds 400 ms of speaking. Events at the edges, such
    // as 19, 25 and 28, are left open.
    if (i >= 20 && i <= 24) EXPECT_GT(levels[i], 0.5) << i;
    if (i < 19 || i > 25) EXPECT_EQ(levels[i], 0.0) << i;
    if (i >= 20 && i <= 27) EXPECT_TRUE(speaking[i]) << i;
    if (i < 19 || i > 29) EXPECT_FALSE(speaking[i]) << i;
  }
}

// ---- The microphone: the capture thread over the audio layer's backends.

namespace fs = std::filesystem;
using platform::AudioError;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  // The capture thread ends in its own time and the tests have no handle to join it by, so they
  // poll. The condition is tried at least once, whatever the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool mic_thread_running() {
  // Linux lists a process's threads here, each with its name in "comm". A thread that ends between
  // the listing and the read leaves the name empty and is passed over. If the folder cannot be
  // read, the answer is false.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "dictation-mic") return true;
  }
  return false;
}

std::string f32_bytes(const std::vector<float>& samples) {
  // Copies the floats in the machine's own byte order. WAV data is little-endian, so the machine
  // has to be as well.
  std::string out(samples.size() * sizeof(float), '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Everything the channel holds now or gets within `idle` of the last one.
std::vector<std::vector<float>> drain(AudioReceiver& audio, std::chrono::milliseconds idle) {
  std::vector<std::vector<float>> out;
  auto last = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last < idle) {
    if (auto v = audio.try_receive()) {
      out.push_back(std::move(*v));
      // The idle time starts again with every buffer, so a long recording is read to its end, and
      // the last wait is always a full idle period.
      last = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

// A device whose every step can be held back or refused; counts its
// streams, so a test sees the thread close what it built.
struct FakeInput final : platform::AudioInput {
  // Read on the capture thread without a lock, so a test sets them before it calls start_capture.
  std::optional<AudioError> build_error, start_error;
  std::mutex mu;
  std::condition_variable released;
  bool held = false;
  // Atomic because the capture thread changes them while a test polls them.
  std::atomic<int> built{0}, live{0};

  struct Stream final : platform::InputStream {
    FakeInput& owner;
    platform::DataCallback data;
    // Counts itself in here and out in the destructor, so live is the number of streams open right
    // now. The reference to the owner means the FakeInput has to outlive its streams.
    explicit Stream(FakeInput& o, platform::DataCallback d) : owner(o), data(std::move(d)) { ++owner.live; }
    ~Stream() override { --owner.live; }
    Status<AudioError> start() override {
      if (owner.start_error) return Err(*owner.start_error);
      return Ok{};
    }
  };
  struct Device final : platform::InputDevice {
    FakeInput& owner;
    explicit Device(FakeInput& o) : owner(o) {}
    Result<platform::InputConfig, AudioError> default_input_config() override {
      return platform::InputConfig{48000, 2, platform::SampleFormat::f32};
    }
    Result<std::unique_ptr<platform::InputStream>, AudioError> build_input_stream(std::uint32_t, std::uint16_t,
                                                                                  platform::DataCallback data,
                                                                                  platform::ErrorCallback) override {
      // A refused build is not counted in built, so built tells whether a stream ever existed.
      if (owner.build_error) return Err(*owner.build_error);
      ++owner.built;
      return std::unique_ptr<platform::InputStream>(std::make_unique<Stream>(owner, std::move(data)));
    }
  };

  std::unique_ptr<platform::InputDevice> default_input_device() override {
    // Holds the capture thread here while held is set, like a device that does not answer. The
    // condition is checked under the lock, so a release() that came earlier is not missed.
    std::unique_lock lock(mu);
    released.wait(lock, [&] { return !held; });
    return std::make_unique<Device>(*this);
  }
  void release() {
    {
      // The flag changes under the mutex. Without it, a thread that had just seen held as true
      // could go to sleep after the wake-up and stay asleep.
      std::lock_guard lock(mu);
      held = false;
    }
    released.notify_all();
  }
};

TEST(DictationCapture, EveryMicrophoneFailureText) {
  testing::TempDir dir;
  // 32 zero bytes are two stereo frames of 64-bit floats. The same bytes also fill whole frames of
  // the 8-bit and 32-bit files, where only the format matters.
  const std::string two_frames(2 * 2 * 8, '\0');
  testing::write_wav(dir.path() / "f64.wav", testing::kWavFloat, 64, 48000, 2, two_frames);
  testing::write_wav(dir.path() / "u8.wav", testing::kWavPcm, 8, 8000, 1, two_frames);
  testing::write_wav(dir.path() / "i32.wav", testing::kWavPcm, 32, 44100, 2, two_frames);
  std::ofstream(dir.path() / "text.wav") << "not a sound";
  auto file = [&](const char* name) { return platform::wav_audio_input(dir.path() / name, {}); };
  auto refusing = [](std::optional<AudioError> build, std::optional<AudioError> start) {
    auto input = std::make_shared<FakeInput>();
    input->build_error = std::move(build);
    input->start_error = std::move(start);
    return input;
  };
  const auto gone_at_start = platform::audio_error(platform::AudioFailure::device_gone, platform::AudioStage::start);
  const auto unsupported =
      platform::audio_error(platform::AudioFailure::config_not_supported, platform::AudioStage::set_config);

  const std::vector<std::pair<std::shared_ptr<platform::AudioInput>, std::string>> cases = {
      {platform::no_audio_input(), "No microphone found."},
      {file("missing.wav"), "No microphone found."},
      {file("f64.wav"), "The microphone format F64 is not supported."},
      {file("u8.wav"), "The microphone format U8 is not supported."},
      {file("i32.wav"), "The microphone format I32 is not supported."},
      {file("text.wav"), "The microphone cannot be opened: A backend-specific error has occurred: not a WAV file"},
      {refusing(unsupported, std::nullopt),
       "The microphone cannot be opened: The requested stream configuration is not supported by the device."},
      {refusing(std::nullopt, gone_at_start),
       "The microphone cannot be started: the device associated with the stream is no longer available"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(text);
    StopSlot slot;
    auto started = start_capture(input, slot);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), text);
    // After a failed start the slot has no sender, so there is nothing left to stop.
    EXPECT_FALSE(slot.sender);
  }
  // The stream that failed to start was closed again.
  auto last = std::static_pointer_cast<FakeInput>(cases.back().first);
  // Checked without waiting: the stream has to be closed before start_capture returns its error,
  // though the thread itself may take a little longer to end.
  EXPECT_EQ(last->built, 1);
  EXPECT_EQ(last->live, 0);
  EXPECT_TRUE(eventually([] { return !mic_thread_running(); }));
}

TEST(DictationCapture, ReportsTheFormatThenStopsOnce) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "tone.wav";
  testing::write_wav(file, testing::kWavFloat, 32, 48000, 2, f32_bytes(tone_frames(0, 48000, 48000, 2)), true);
  StopSlot slot;
  const auto begun = std::chrono::steady_clock::now();
  auto started = start_capture(platform::wav_audio_input(file, {}), slot);
  ASSERT_TRUE(started) << started.error();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kReadyWait);
  EXPECT_EQ(started->format.rate, 48000u);
  EXPECT_EQ(started->format.channels, 2);
  EXPECT_TRUE(slot.sender);
  EXPECT_TRUE(mic_thread_running());

  boost::asio::io_context io;
  auto first = testing::run_coro(io, started->audio.receive());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 960u);  // 10 ms of interleaved stereo
  const auto tone = tone_frames(0, 480, 48000, 2);
  // Exact equality: 32-bit float samples pass from the file to the channel unchanged.
  EXPECT_EQ(**first, tone);

  EXPECT_TRUE(stop_capture(slot));
  // The first stop used up the sender in the slot, so a second one finds nothing and says so.
  EXPECT_FALSE(stop_capture(slot));
  EXPECT_FALSE(slot.sender);
  // The thread closes the stream and drops its sender: the channel ends
  // after what was queued.
  for (int i = 0; i < 200; ++i) {
    // The file holds one second, 100 buffers of 10 ms, so 200 rounds are more than enough to reach
    // the end, and the loop cannot run on for ever if the channel stays open.
    auto next = testing::run_coro(io, started->audio.receive());
    ASSERT_TRUE(next);
    if (!*next) break;
  }
  EXPECT_TRUE(started->audio.closed());
  EXPECT_TRUE(eventually([] { return !mic_thread_running(); }));
}

TEST(DictationCapture, SessionGoneBeforeTheReply) {
  auto input = std::make_shared<FakeInput>();
  // The device does not answer until released, so the wait of 50 ms below runs out first.
  input->held = true;
  StopSlot slot;
  auto started = start_capture(input, slot, 50ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "The microphone did not answer.");
  EXPECT_FALSE(slot.sender);
  EXPECT_TRUE(mic_thread_running());
  // Its reply finds nobody and the stop sender gone: it closes the stream
  // it opened and ends.
  input->release();
  // built is asked for as well because live is also 0 before the stream has been opened.
  EXPECT_TRUE(eventually([&] { return input->built == 1 && input->live == 0 && !mic_thread_running(); }));
}

TEST(DictationCapture, EndOfFileAsUnpluggedOrClosedStream) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "short.wav";
  std::string samples;
  // A ramp from -32768 in steps of 40 up to 31192, so it stays within 16 bits. 1600 frames at 16
  // kHz are 100 ms, which arrive as 10 buffers.
  for (int i = 0; i < 1600; ++i) testing::put_le16(samples, static_cast<std::uint16_t>(i * 40 - 32768));
  testing::write_wav(file, testing::kWavPcm, 16, 16000, 1, samples);

  struct Case {
    platform::WavOptions::End end;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {platform::WavOptions::End::unplug,
       "[dictation] microphone error: The requested device is no longer available. For example, it has been "
       "unplugged.\n"},
      {platform::WavOptions::End::close, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    StopSlot slot;
    ::testing::internal::CaptureStderr();
    auto started = start_capture(platform::wav_audio_input(file, {.real_time = false, .at_end = c.end}), slot);
    ASSERT_TRUE(started);
    auto buffers = drain(started->audio, 300ms);
    ASSERT_EQ(buffers.size(), 10u);
    EXPECT_EQ(buffers[0][0], -1.0f);
    EXPECT_EQ(buffers[0][1], (40.0f - 32768.0f) / 32768.0f);
    // Nothing more comes, but the capture goes on until it is stopped.
    EXPECT_FALSE(started->audio.closed());
    EXPECT_TRUE(stop_capture(slot));
    // Waiting for the channel to close lets the capture thread finish with its stream before the
    // captured stderr is read.
    EXPECT_TRUE(eventually([&] { return started->audio.closed(); }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
  }
}

TEST(DictationCapture, DataCallbacksConvertToFloats) {
  auto [sender, receiver] = audio_channel();
  // Both integer formats hold the same five points, the unsigned ones shifted up by 32768: 16384
  // becomes (16384 - 32768) / 32768 = -0.5. Dividing by a power of two is exact in a float, so one
  // list of expected values serves both.
  const std::int16_t i16[] = {-32768, -16384, 0, 1, 32767};
  const std::uint16_t u16[] = {0, 16384, 32768, 32769, 65535};
  const float f32[] = {1.5f, -0.25f, std::numeric_limits<float>::quiet_NaN()};
  on_input_i16(sender, i16);
  on_input_u16(sender, u16);
  on_input_f32(sender, f32);
  const std::vector<float> want = {-1.0f, -0.5f, 0.0f, 1.0f / 32768.0f, 32767.0f / 32768.0f};
  EXPECT_EQ(receiver.try_receive(), want);
  EXPECT_EQ(receiver.try_receive(), want);
  auto floats = receiver.try_receive();
  ASSERT_TRUE(floats && floats->size() == 3);
  EXPECT_EQ((*floats)[0], 1.5f);  // copied unchanged; the chunker clamps
  EXPECT_TRUE(std::isnan((*floats)[2]));
  // Each callback queued exactly one buffer, so three reads empty the channel.
  EXPECT_FALSE(receiver.try_receive());
}

TEST(DictationCapture, AudioChannelClosesWithItsLastSender) {
  boost::asio::io_context io;
  auto channel = audio_channel();
  std::optional<AudioSender> copy(channel.sender);
  { AudioSender gone = std::move(channel.sender); }
  // One of the two senders is gone, but the copy keeps the channel open.
  EXPECT_FALSE(channel.receiver.closed());
  // A wait that begins before the send and the last leaving sees both.
  auto waiting = testing::start_future(io, channel.receiver.receive());
  std::thread late([&] {
    copy->send({0.5f});
    copy.reset();
  });
  io.run_for(5s);
  late.join();
  auto got = waiting.get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, std::vector<float>{0.5f});
  // The value sent before the last sender left is handed out first; only the next read reports the
  // end, as an empty optional.
  auto end = testing::run_coro(io, channel.receiver.receive());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(channel.receiver.closed());
}

// ---- A spoken phrase, made at test time, through the whole audio path.

TEST(DictationSpeechFixture, SpokenPhraseIsSentWithItsEdgesAndNoSilence) {
  testing::TempDir dir;
  const fs::path fixture = dir.path() / "fixture.wav";
  ASSERT_TRUE(testing::write_spoken_wav(dir.path(), fixture, "open the window and read me the news"));

  StopSlot slot;
  auto started = start_capture(
      platform::wav_audio_input(fixture, {.real_time = false, .at_end = platform::WavOptions::End::close}), slot);
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->format.rate, 48000u);
  ASSERT_EQ(started->format.channels, 2);
  auto buffers = drain(started->audio, 500ms);
  EXPECT_TRUE(stop_capture(slot));

  // Each buffer but the last is 10 ms; the phrase lies between the two
  // seconds of silence on either side.
  ASSERT_GT(buffers.size(), 450u);
  std::size_t samples = 0;
  for (const auto& b : buffers) samples += b.size();
  // 48000 frames of two channels are 96000 samples per second. Taking off the two seconds of
  // silence on either side leaves the length of the phrase.
  const double speech_s = static_cast<double>(samples) / 96000.0 - 4.0;
  AudioPath path(48000, 2, kT0);
  std::optional<double> first_sent, last_sent;
  struct Level {
    double at, level;
    bool speaking;
  };
  std::vector<Level> levels;
  for (std::size_t b = 0; b < buffers.size(); ++b) {
    if (b + 1 < buffers.size()) ASSERT_EQ(buffers[b].size(), 960u);
    // Buffer b is given the time at which it ends, so the first one counts as 0.01 s.
    const auto now = kT0 + (b + 1) * 10ms;
    const double at = static_cast<double>(b + 1) / 100.0;
    const std::size_t before = path.send.size();
    take_audio(path, buffers[b], now);
    if (path.send.size() > before) {
      if (!first_sent) first_sent = at;
      last_sent = at;
    }
    if (auto event = level_event(path.meter, path.gate, now))
      levels.push_back({at, event->data["level"].get<double>(), event->data["speaking"].get<bool>()});
  }

  // The phrase with 300 ms before it and 400 ms after, none of the rest.
  ASSERT_TRUE(first_sent && last_sent);
  EXPECT_EQ(path.send.size() % kChunkSamples, 0u);
  const double sent_s = static_cast<double>(path.send.size()) / 16000.0;
  // At most the phrase plus the pre-roll of 15 chunks of 20 ms, the hang-over of 20 chunks and one
  // chunk for rounding.
  EXPECT_LE(sent_s, speech_s + 0.3 + 0.4 + 0.02);
  // Only 60 percent of the phrase is asked for, because the gate may close during pauses between
  // words.
  EXPECT_GE(sent_s, 0.3 + 0.4 + 0.6 * speech_s);
  EXPECT_GE(*first_sent, 2.0);
  EXPECT_LE(*first_sent, 2.0 + 0.5);
  EXPECT_GE(*last_sent, 2.0 + speech_s - 0.5);
  EXPECT_LE(*last_sent, 2.0 + speech_s + 0.4 + 0.05);
  // The pre-roll is the quiet just before the first word.
  const auto pre_roll_end = path.send.begin() + 10 * kChunkSamples;
  const auto loudest_pre_roll = std::max_element(
      path.send.begin(), pre_roll_end, [](std::int16_t a, std::int16_t b) { return std::abs(a) < std::abs(b); });
  EXPECT_LT(std::abs(*loudest_pre_roll), 0.05 * 32767);

  // Level events every 100 ms: still in the silence, rising with the phrase.
  EXPECT_GE(levels.size(), buffers.size() / 10 - 1);
  double loudest = 0.0;
  bool spoke = false;
  for (const auto& l : levels) {
    SCOPED_TRACE(l.at);
    // After the phrase, 0.4 s of hang-over and up to 0.1 s until the next event can still show
    // speech, hence the half second.
    if (l.at <= 2.0 || l.at > 2.0 + speech_s + 0.5) {
      EXPECT_LT(l.level, 0.01);
      EXPECT_FALSE(l.speaking);
      continue;
    }
    loudest = std::max(loudest, l.level);
    spoke = spoke || l.speaking;
  }
  EXPECT_GT(loudest, 0.3);
  EXPECT_TRUE(spoke);
}

}  // namespace
}  // namespace tessivar::dictation
