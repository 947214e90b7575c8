/*
 * Turns resampled audio into 16-bit samples to send and into loudness and silence events.
 * take_audio drives it: the resampler's output is cut into whole chunks, and each one may raise
 * the meter's peak and passes the gate, which appends to the send buffer. level_event and
 * silence_event then work from what the chunks left in the meter. Nothing here locks, so an
 * AudioPath needs one user at a time.
 */
#include "dictation/gate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tessivar::dictation {
namespace {

constexpr float kMinThreshold = 0.008f;
constexpr float kFloorMin = 0.0005f;
constexpr float kFloorMax = 0.05f;

// The number the event carries is a single-precision value: written with
// its own shortest digits (0.2, not 0.20000000298023224).
double as_written(float value) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  double out = 0.0;
  std::from_chars(buf, end, out);
  return out;
}

// The floor drops fast and rises slowly. From 0.01, a level of 0.001 gives 0.0091, while 0.02,
// under the threshold of 0.03, gives only 0.01005.
float next_floor(float floor, float level, float threshold) {
  if (level < floor) return 0.9f * floor + 0.1f * level;
  // Loud chunks move the floor slowly, so steady speech is not taken for noise.
  if (level > threshold) return (1.0f - 0.0005f) * floor + 0.0005f * level;
  return (1.0f - 0.005f) * floor + 0.005f * level;
}

}  // namespace

std::int16_t to_pcm16(float x) {
  // A sample that is not a number has no sound in it.
  if (std::isnan(x)) return 0;
  // Full scale is 32767 both ways, so -1.0 becomes -32767, and 0.5 becomes 16383 after truncation.
  const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

AudioChunk AudioChunk::from_floats(std::span<const float, kChunkSamples> floats) {
  AudioChunk chunk;
  float squares = 0.0f;
  for (std::size_t i = 0; i < kChunkSamples; ++i) {
    squares += floats[i] * floats[i];
    chunk.samples[i] = to_pcm16(floats[i]);
  }
  chunk.level = std::sqrt(squares / static_cast<float>(kChunkSamples));
  return chunk;
}

std::vector<AudioChunk> take_chunks(std::vector<float>& samples) {
  std::vector<AudioChunk> chunks;
  const std::size_t whole = samples.size() / kChunkSamples;
  chunks.reserve(whole);
  for (std::size_t i = 0; i < whole; ++i)
    chunks.push_back(AudioChunk::from_floats(
        std::span<const float, kChunkSamples>(samples.data() + i * kChunkSamples, kChunkSamples)));
  // Erased once, after the spans into the vector are done with: of 700 samples, 640 go as two
  // chunks and 60 stay.
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(whole * kChunkSamples));
  return chunks;
}

VoiceGate::VoiceGate() = default;

// The starting floor of 0.003 gives 0.009; below about 0.00267 the fixed minimum of 0.008 takes
// over.
float VoiceGate::threshold() const { return std::max(kMinThreshold, 3.0f * floor_); }

bool VoiceGate::admit(const AudioChunk& chunk, std::vector<std::int16_t>& send) {
  // Read before the floor moves, so a chunk is not judged by a floor it has changed itself.
  const float threshold = this->threshold();
  const float r = chunk.level;
  floor_ = std::clamp(next_floor(floor_, r, threshold), kFloorMin, kFloorMax);
  if (r > threshold) {
    // The start of an utterance brings the quiet chunks just before it.
    if (hangover_ == 0) {
      for (const auto& queued : pre_roll_) send.insert(send.end(), queued.begin(), queued.end());
      pre_roll_.clear();
    }
    send.insert(send.end(), chunk.samples.begin(), chunk.samples.end());
    // Refilled by every speech chunk, so 20 quiet chunks, 400 ms, pass after the last one; they
    // return false and do not put off the silence rule.
    hangover_ = kHangoverChunks;
    return true;
  }
  if (hangover_ > 0) {
    --hangover_;
    send.insert(send.end(), chunk.samples.begin(), chunk.samples.end());
    return false;
  }
  if (pre_roll_.size() == kPreRollChunks) pre_roll_.pop_front();
  pre_roll_.push_back(chunk.samples);
  return false;
}

AudioPath::AudioPath(std::uint32_t rate, std::uint16_t channels, AudioClock::time_point now)
    : resampler(rate, channels), meter(now) {
  send.reserve(kSendBufferReserve);
}

void meter_and_gate(const AudioChunk& chunk, VoiceGate& gate, Meter& meter, std::vector<std::int16_t>& send,
                    AudioClock::time_point now) {
  // max() keeps the peak when the level is not a number.
  if (chunk.level > meter.peak) meter.peak = chunk.level;
  if (gate.admit(chunk, send)) meter.last_speech = now;
}

void take_audio(AudioPath& path, std::span<const float> samples, AudioClock::time_point now) {
  path.resampler.feed(samples);
  for (const auto& chunk : take_chunks(path.resampler.output()))
    meter_and_gate(chunk, path.gate, path.meter, path.send, now);
}

std::optional<DictationEvent> level_event(Meter& meter, const VoiceGate& gate, AudioClock::time_point now) {
  if (now - meter.last_level < kLevelInterval) return std::nullopt;
  // A peak of 0.05 is shown as 0.2, and 0.25 or more as 1.
  const float level = std::min(4.0f * meter.peak, 1.0f);
  meter.last_level = now;
  meter.peak = 0.0f;
  return DictationEvent{"level", {{"level", as_written(level)}, {"speaking", gate.speaking()}}};
}

std::optional<DictationEvent> silence_event(const Meter& meter, bool ready, AudioClock::time_point now,
                                            AudioClock::duration after) {
  // The meter stays as it is, so the event comes again at each call until last_speech moves or the
  // caller stops asking.
  if (!ready || now - meter.last_speech < after) return std::nullopt;
  return DictationEvent{"silence", nlohmann::json::object()};
}

}  // namespace tessivar::dictation
